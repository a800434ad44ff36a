<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Account</name>
    <message>
        <source>Email contains invalid characters.</source>
        <translation>The email address contains characters that are not allowed.</translation>
    </message>
    <message>
        <source>Email is required.</source>
        <translation>Please enter your email address.</translation>
    </message>
    <message>
        <source>Name is required.</source>
        <translation>Please enter your name.</translation>
    </message>
</context>
</TS>

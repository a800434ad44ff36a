<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Localizable</name>
    <message>
        <source>SIP settings were not changed</source>
        <translation>SIP settings were not changed</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Localizable</name>
    <message>
        <source>ProductName</source>
        <translation>Larkspan X</translation>
    </message>
    <message>
        <source>Learn more about PRODUCT_NAME</source>
        <translation type="unfinished">Mehr</translation>
    </message>
</context>
</TS>

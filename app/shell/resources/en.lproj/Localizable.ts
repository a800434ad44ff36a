<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Localizable</name>
    <!-- shared -->
    <message>
        <source>ProductName</source>
        <translation>Veridan Larkspan</translation>
    </message>
    <!-- mainwin -->
    <message>
        <source>LarkspanSubtitle</source>
        <translation>Veridan Larkspan bootable media</translation>
    </message>
    <message>
        <source>SipUtilitySubtitle</source>
        <translation>Veridan SIP Management Utility</translation>
    </message>
    <!-- launch -->
    <!-- flow -->
    <message>
        <source>CreatingRecoveryDiskOn</source>
        <translation>Creating bootable media on “%1”…</translation>
    </message>
    <!-- agreement -->
    <!-- disk -->
</context>
</TS>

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
    <message>
        <source>KextApprovalFirstStep</source>
        <translation>1. Open the Security &amp; Privacy settings HERE_URL and click the lock to make changes.</translation>
    </message>
    <message>
        <source>KextApprovalFirstStepMacos13</source>
        <translation>1. Open Privacy &amp; Security in System Settings HERE_URL and scroll down to Security.</translation>
    </message>
    <message>
        <source>FullDiskAccessApprovalHeaderMacos13</source>
        <translation>Veridan Larkspan needs Full Disk Access to read your disks</translation>
    </message>
    <message>
        <source>FullDiskAccessApprovalSecondStepMacos13</source>
        <translation>2. Switch on Veridan Larkspan in the list, then choose a mode above.</translation>
    </message>
    <!-- disk -->
    <message>
        <source>OrvPageLink</source>
        <translation>https://www.veridan-software.com/disk-manager</translation>
    </message>
    <message>
        <source>KnowledgeBaseSite</source>
        <translation>https://kb.veridan-software.com</translation>
    </message>
    <!-- layout -->
    <!-- controls -->
    <!-- bar -->
    <!-- screen -->
    <!-- targets -->
    <!-- target -->
    <!-- recdlg -->
    <message>
        <source>RecoveryMediaArticleURL</source>
        <translation>https://kb.veridan-software.com/article/5802</translation>
    </message>
    <!-- logs -->
    <!-- updcheck -->
    <!-- webkit -->
    <!-- download -->
    <!-- offer -->
    <message>
        <source>A new version of PRODUCT_NAME is ready to install!</source>
        <translation>A new version of Veridan Larkspan is ready to install!</translation>
    </message>
    <!-- prefs -->
    <!-- chat -->
    <!-- ticket -->
    <!-- form -->
    <message>
        <source>Share your thoughts about PRODUCT_NAME or report an issue.</source>
        <translation>Share your thoughts about Veridan Larkspan or report an issue.</translation>
    </message>
    <message>
        <source>PrivacyLink</source>
        <translation>https://www.veridan-software.com/privacy</translation>
    </message>
    <message>
        <source>HomeLink</source>
        <translation>https://www.veridan-software.com/larkspan</translation>
    </message>
    <message>
        <source>SupportLink</source>
        <translation>https://help.veridan-software.com/larkspan</translation>
    </message>
</context>
</TS>

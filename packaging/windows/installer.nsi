; The Windows installer of the Orvane Market Data Client (NSIS).
;   makensis -DVERSION=<x.y.z> -DSOURCE_EXE=<orvane-dataclient.exe> -DICON=<app.ico>
;            -DOUTFILE=<setup.exe> installer.nsi
; Installs into Program Files (or the folder given with /D=), silently with
; /S, adds a Start-menu shortcut and registers its uninstaller with Windows.
; Uninstalling leaves the user's configuration and database in
; %APPDATA%\OrvaneMarketVoruViruva alone.
Unicode true
; A 64-bit installer for the 64-bit program (and the 64-bit System32).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define APPNAME "Orvane Market Data Client"
!define EXE "orvane-dataclient.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneMarketDataClient"
!define NPCAP_URL "https://npcap.com/#download"

!include "MUI2.nsh"
!include "x64.nsh"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APPNAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APPNAME} setup"
VIAddVersionKey "CompanyName" "Orvane Market"
VIAddVersionKey "LegalCopyright" "Orvane Market developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${APPNAME} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Capture goes through Npcap's wpcap.dll, which the program loads when it
; starts capturing: the program installs and runs without it, but captures
; nothing until it is installed.
Function CheckNpcap
  IfFileExists "$SYSDIR\Npcap\wpcap.dll" found
  DetailPrint "Npcap is not installed: get it from ${NPCAP_URL}"
  MessageBox MB_OK|MB_ICONINFORMATION "Npcap is not installed. The client needs it to read Orvane's network traffic.$\r$\n$\r$\nInstall it from ${NPCAP_URL} (keep $\"WinPcap API-compatible Mode$\" checked), then start the client." /SD IDOK
found:
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${SOURCE_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvane Market"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call CheckNpcap
SectionEnd

; Only what the installer put there goes: the configuration, the database
; and the catalogs in %APPDATA%\OrvaneMarketVoruViruva are the user's.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

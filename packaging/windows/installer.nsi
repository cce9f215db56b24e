; The Windows installer of the Orvane Market Data Client (NSIS).
;   makensis -DVERSION=<x.y.z> -DSOURCE_EXE=<orvane-dataclient.exe> -DICON=<app.ico>
;            -DOUTFILE=<setup.exe> installer.nsi
; Installs into Program Files (or the folder given with /D=), silently with
; /S, adds a Start-menu shortcut and registers its uninstaller with Windows.
; The folder is the administrators' alone: made with an access list of its
; own (SYSTEM and Administrators change it, Users read and run it), and an
; existing folder outside Program Files is refused unless it is this
; program's. Windows runs the uninstaller elevated, and the program loads
; libraries from its folder: nobody else may put files there.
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
; The install folder's security: owned by Administrators; SYSTEM and
; Administrators full control, Users read and execute (0x1200a9), inherited
; by everything in it; protected, so that nothing comes from the parent
; (C:\ gives every signed-in user "Modify" on the folders made in it).
!define INSTDIR_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"

!include "MUI2.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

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
; The finish page's "Run" goes through Explorer (RunAsUser).
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunAsUser
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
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

; $INSTDIR as a full path (no "..": the checks below read the folder it
; names), and whether it may be installed into: $0 is empty, or says why
; not. A folder that exists already is used only inside Program Files
; (where only administrators make folders) or where this program is
; installed (HKLM, which only administrators write): elsewhere anyone may
; have made it, and kept files in it or the right to change it.
Function CheckInstDir
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  ${If} $2 > 0
  ${AndIf} $2 < ${NSIS_MAX_STRLEN}
    StrCpy $INSTDIR $1
  ${EndIf}
  StrCpy $0 ""
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    Return
  ${EndIf}
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 == $INSTDIR
    Return
  ${EndIf}
  ${ForEach} $3 0 1 + 1
    ${If} $3 == 0
      StrCpy $1 "$PROGRAMFILES64\"
    ${Else}
      StrCpy $1 "$PROGRAMFILES32\"
    ${EndIf}
    StrLen $2 $1
    StrCpy $2 $INSTDIR $2
    ${If} $2 == $1
      Return
    ${EndIf}
  ${Next}
  StrCpy $0 "The folder $INSTDIR exists already. Choose a folder that does not exist yet (the setup makes it, and only administrators may change what is in it), or one in $PROGRAMFILES64."
FunctionEnd

Function DirectoryLeave
  Call CheckInstDir
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$0"
    Abort
  ${EndIf}
FunctionEnd

; Gives $INSTDIR its access list: a new folder is made with it (no moment
; without it), an existing one (checked by CheckInstDir) gets it, with its
; owner, on itself and on everything in it. $0: empty, or what failed.
Function SecureInstDir
  StrCpy $0 ""
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${INSTDIR_SDDL}", i 1, *p .r1, p 0) i .r2 ?e'
  Pop $3
  ${If} $2 == 0
    StrCpy $0 "cannot make the folder's access list (error $3)"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r1, *p .r4, *i .r5) i'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r5, *p .r6, *i .r7) i'
    ; SE_FILE_OBJECT; OWNER, DACL and PROTECTED_DACL_SECURITY_INFORMATION.
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r4, p 0, p r6, p 0) i .r3'
    ${If} $3 != 0
      StrCpy $0 "cannot set the access list of $INSTDIR (error $3)"
    ${EndIf}
  ${Else}
    ${GetParent} "$INSTDIR" $4
    CreateDirectory "$4"
    ; SECURITY_ATTRIBUTES: nLength, (padding), lpSecurityDescriptor, bInheritHandle, (padding).
    System::Call '*(i 24, i 0, p r1, i 0, i 0) p .r5'
    System::Call 'kernel32::CreateDirectoryW(w "$INSTDIR", p r5) i .r2 ?e'
    Pop $3
    System::Free $5
    ${If} $2 == 0
      StrCpy $0 "cannot make $INSTDIR (error $3)"
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r1)'
FunctionEnd

; The installer runs elevated, and what it starts would too, as the
; administrator who answered the prompt: Explorer, which runs as the user
; at the desktop, starts the program instead (a program started elevated
; all the same starts itself again through Explorer).
Function RunAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
FunctionEnd

Section "Install"
  Call CheckInstDir
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call SecureInstDir
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "The setup $0." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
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

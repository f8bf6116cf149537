; The Windows installer of Tessaro (NSIS 3). It installs for the current user
; alone, without elevation: tessaro.exe and the uninstaller in
; %LOCALAPPDATA%\Programs\Tessaro, a start-menu folder, and the entry in the
; user's list of installed programs. The uninstaller also removes the
; autostart value that the program sets (HKCU ...\Run, "Tessaro"); the user's
; configuration, pairing identity and logs (%APPDATA%\Tessaro,
; %LOCALAPPDATA%\Tessaro) stay, so a reinstall keeps its paired phones.
;
;   makensis -DVERSION=3.2.0 -DEXE=<path of tessaro.exe> -DOUTFILE=<installer> tessaro.nsi

; A 64-bit installer for the 64-bit program (and for Wine without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef EXE
  !error "EXE is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE is not defined"
!endif

!define PRODUCT "Tessaro"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaro"
; The hidden window through which a running tessaro.exe hears close requests.
!define SESSION_WINDOW "TessaroSessionEndWnd"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 家庭直连安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PRODUCT}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\tessaro.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks every running tessaro.exe to stop (its ordered stop) and waits up to
; 15 s for all of them to go, so the file can be replaced or removed. Each
; round asks every copy found, once a second, a copy started meanwhile too
; (a copy takes the first request; more are no harm). Copies still running
; then: the user may retry once they are closed; otherwise (and in a silent
; run) nothing is replaced or removed and the run ends with status 2.
!macro CloseRunning un verb
Function ${un}closeRunning
  again:
  StrCpy $1 0
  ${Do}
    StrCpy $2 0
    StrCpy $0 0
    IntOp $3 $1 % 10
    ${Do}
      FindWindow $0 "${SESSION_WINDOW}" "" 0 $0
      ${If} $0 == 0
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
      ${If} $3 == 0
        SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      ${EndIf}
    ${Loop}
    ${If} $2 == 0
      Return
    ${EndIf}
    Sleep 100
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 150
  MessageBox MB_RETRYCANCEL|MB_ICONSTOP "仍有 $2 个 Tessaro 在运行，无法${verb}程序文件。$\r$\n请从托盘菜单退出所有 Tessaro 后点击“重试”，或点击“取消”放弃。" /SD IDCANCEL IDRETRY again
  SetErrorLevel 2
  Quit
FunctionEnd
!macroend
!insertmacro CloseRunning "" "替换"
!insertmacro CloseRunning "un." "删除"

Section "Tessaro"
  SetShellVarContext current
  Call closeRunning
  SetOutPath "$INSTDIR"
  File "/oname=tessaro.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\tessaro.exe" "" "$INSTDIR\tessaro.exe" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\卸载 ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessaro.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.closeRunning
  ; The value tessaro.exe writes when "开机自动启动" is on.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\卸载 ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  Delete "$INSTDIR\tessaro.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

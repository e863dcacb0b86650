; The Windows installer and uninstaller (make installer). The build defines:
;   VERSION    the version name, e.g. 0.1.4
;   STAGE      the folder with service.exe, app.exe and setup_helper.exe
;   OUT_FILE   the installer to write
;   WINTUN_DLL, WEBVIEW2_LOADER_DLL   optional: placed beside the programs
;   GEOSITE_DAT, GEOIP_DAT            optional: the routing lists, beside the service
;   WEBVIEW2_BOOTSTRAPPER  optional: Microsoft's WebView2 runtime bootstrapper, run
;                          silently when the runtime is missing (never installed)
;   UNINSTALLER_FINALIZE   optional: a program run on the uninstaller once it is
;                          made, with its path (it signs it and keeps a copy)
;
; The app's self-update starts it with /S. On an installed system it then stops
; the app and the service, replaces the programs, lets `service.exe install`
; start the service again and starts the app for the desktop's user (/NORUN
; leaves the app alone). Exit codes are listed below and in docs/windows.md.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; Files carry no build-time dates: the same programs pack to the same bytes.
SetDateSave off
!ifdef UNINSTALLER_FINALIZE
  !uninstfinalize '"${UNINSTALLER_FINALIZE}" "%1"'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define SERVICE_NAME "Orvanta"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
!define UNINSTALLER "uninst.exe"
!define SHORTCUT "$SMPROGRAMS\Orvanta.lnk"
!define HELPER "$PLUGINSDIR\setup_helper.exe"
; Where the WebView2 runtime records its version, per machine (the 32-bit view)
; and per user; a missing, empty or "0.0.0.0" version means it is not installed.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

; Exit codes. 1 and 2 are the installer's own: cancelled by the user, aborted.
!define EXIT_NOT_ADMIN 3
!define EXIT_ANOTHER_SETUP 4
!define EXIT_APP_NOT_STOPPED 5
!define EXIT_SERVICE_NOT_STOPPED 6
!define EXIT_WRITE_FAILED 7
!define EXIT_SERVICE_INSTALL 8
!define EXIT_SERVICE_UNINSTALL 9
!define EXIT_FOLDER_ACCESS 10

Name "Orvanta"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Orvanta"
; An upgrade goes where the first installation went (the installer is a 64-bit
; process, so this reads the 64-bit view); /D= overrides it.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Orvanta ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Upgrade   ; 1 when the programs were already installed here
Var NoRun     ; 1 with /NORUN: the app is not started at the end
Var ExitCode  ; the failure's exit code, on the way to the rollback
Var Writing   ; 1 once files are being written
Var Registering ; 1 once the shortcut and the uninstall entry are being written

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipDirectoryOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "启动 Orvanta"
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchApp
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "Orvanta"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "Orvanta 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "Orvanta"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "Orvanta"

; Ends the run with CODE after telling the user (silently: only the exit code).
!macro Refuse CODE TEXT
  MessageBox MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel ${CODE}
  Quit
!macroend

; Administrator rights, or a refusal (UAC off and a standard user, say).
!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro Refuse ${EXIT_NOT_ADMIN} "安装 Orvanta 需要管理员权限。"
  ${EndIf}
!macroend

; Runs the helper; on failure records CODE and jumps to the section's `fail`.
!macro Helper COMMAND ARG CODE
  nsExec::ExecToLog '"${HELPER}" ${COMMAND} "${ARG}"'
  Pop $0
  ${If} $0 != 0
    StrCpy $ExitCode ${CODE}
    Goto fail
  ${EndIf}
!macroend

; Writes one program file. On an upgrade the old file is first kept as NAME.old,
; so a failed upgrade can put it back.
!macro PutFile SOURCE NAME
  ${If} $Upgrade == 1
  ${AndIf} ${FileExists} "$INSTDIR\${NAME}"
    Delete "$INSTDIR\${NAME}.old"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
    ${If} ${Errors}
      StrCpy $ExitCode ${EXIT_WRITE_FAILED}
      Goto fail
    ${EndIf}
  ${EndIf}
  ClearErrors
  File "/oname=$INSTDIR\${NAME}" "${SOURCE}"
  ${If} ${Errors}
    StrCpy $ExitCode ${EXIT_WRITE_FAILED}
    Goto fail
  ${EndIf}
!macroend

; Calls MACRO with each file this installer carries.
!macro ForEachProgram MACRO
  !insertmacro ${MACRO} "${STAGE}\service.exe" "service.exe"
  !insertmacro ${MACRO} "${STAGE}\app.exe" "app.exe"
  !ifdef WINTUN_DLL
    !insertmacro ${MACRO} "${WINTUN_DLL}" "wintun.dll"
  !endif
  !ifdef WEBVIEW2_LOADER_DLL
    !insertmacro ${MACRO} "${WEBVIEW2_LOADER_DLL}" "WebView2Loader.dll"
  !endif
  !ifdef GEOSITE_DAT
    !insertmacro ${MACRO} "${GEOSITE_DAT}" "geosite.dat"
  !endif
  !ifdef GEOIP_DAT
    !insertmacro ${MACRO} "${GEOIP_DAT}" "geoip.dat"
  !endif
!macroend

; Calls MACRO with every file name an installer of ours may have written (an
; older one may have carried a file this one lacks).
!macro ForEachKnownFile MACRO
  !insertmacro ${MACRO} "" "service.exe"
  !insertmacro ${MACRO} "" "app.exe"
  !insertmacro ${MACRO} "" "wintun.dll"
  !insertmacro ${MACRO} "" "WebView2Loader.dll"
  !insertmacro ${MACRO} "" "geosite.dat"
  !insertmacro ${MACRO} "" "geoip.dat"
!macroend

; A failed upgrade: the new file goes, the kept one comes back.
!macro RestoreFile SOURCE NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}.old"
    Delete "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}.old" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

!macro DropKeptFile SOURCE NAME
  Delete "$INSTDIR\${NAME}.old"
!macroend

!macro RemoveFile SOURCE NAME
  Delete "$INSTDIR\${NAME}"
!macroend

Function .onInit
  SetRegView 64
  ; One installer at a time: two would stop and replace the same programs.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Global\OrvantaSetup") p .r0 ?e'
  Pop $1
  ${If} $1 = 183 ; ERROR_ALREADY_EXISTS
    !insertmacro Refuse ${EXIT_ANOTHER_SETUP} "另一个 Orvanta 安装程序正在运行。"
  ${EndIf}
  !insertmacro RequireAdmin
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NORUN" $1
  ${IfNot} ${Errors}
    StrCpy $NoRun 1
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\service.exe"
    StrCpy $Upgrade 1
  ${EndIf}
FunctionEnd

!ifdef WEBVIEW2_BOOTSTRAPPER
; The app's window needs the WebView2 runtime (part of Windows 11 and of current
; Windows 10). Where it is missing the bootstrapper fetches and installs it; a
; failure leaves the installation as it is, and the app's window then names
; the runtime's download page.
Function InstallWebView2IfMissing
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  DetailPrint "正在安装 Microsoft Edge WebView2 运行时"
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${WEBVIEW2_BOOTSTRAPPER}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    DetailPrint "WebView2 运行时安装失败（代码 $0）"
  ${EndIf}
FunctionEnd
!endif

Function SkipDirectoryOnUpgrade
  ${If} $Upgrade == 1
    Abort
  ${EndIf}
FunctionEnd

; The app runs as the desktop's user, never with the installer's rights. A
; failure to start it leaves the installation as it is.
Function LaunchApp
  nsExec::ExecToLog '"${HELPER}" launch "$INSTDIR\app.exe"'
  Pop $0
FunctionEnd

; Undoes a failed run. Before any file was written there is nothing to undo but
; the stopped service. After, a fresh installation is taken away whole, and an
; upgrade gets its previous programs back and their service started again.
Function RollBack
  DetailPrint "安装失败（代码 $ExitCode），正在恢复"
  ${If} $Upgrade == 1
    ${If} $Writing == 1
      !insertmacro ForEachProgram RestoreFile
    ${EndIf}
    nsExec::ExecToLog '"$INSTDIR\service.exe" install'
    Pop $0
  ${ElseIf} $Writing == 1
    ${If} ${FileExists} "$INSTDIR\service.exe"
      nsExec::ExecToLog '"$INSTDIR\service.exe" uninstall'
      Pop $0
    ${EndIf}
    !insertmacro ForEachKnownFile RemoveFile
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir /r "$INSTDIR\logs"
    SetOutPath "$TEMP" ; a folder in use as the working folder cannot go
    RMDir "$INSTDIR"
    ; Only when this run made them: /D may have put us beside another installation.
    ${If} $Registering == 1
      Delete "${SHORTCUT}"
      DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Orvanta"
  SetRegView 64
  SetShellVarContext all
  InitPluginsDir
  File "/oname=${HELPER}" "${STAGE}\setup_helper.exe"
  ; Again here: the directory page may have changed the folder.
  StrCpy $Upgrade 0
  ${If} ${FileExists} "$INSTDIR\service.exe"
    StrCpy $Upgrade 1
  ${EndIf}

  DetailPrint "正在停止 Orvanta"
  !insertmacro Helper stop-program "$INSTDIR\app.exe" ${EXIT_APP_NOT_STOPPED}
  !insertmacro Helper stop-service "${SERVICE_NAME}" ${EXIT_SERVICE_NOT_STOPPED}
  ; The manager reports "stopped" a moment before the process is gone.
  !insertmacro Helper stop-program "$INSTDIR\service.exe" ${EXIT_SERVICE_NOT_STOPPED}

  SetOutPath "$INSTDIR"
  ; Any folder may be chosen (the directory page, /D=): it gets Program Files'
  ; access list before a program is written into it, which the files inherit.
  !insertmacro Helper protect-folder "$INSTDIR" ${EXIT_FOLDER_ACCESS}
  StrCpy $Writing 1
  !insertmacro ForEachProgram PutFile
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    StrCpy $ExitCode ${EXIT_WRITE_FAILED}
    Goto fail
  ${EndIf}

  DetailPrint "正在注册服务"
  nsExec::ExecToLog '"$INSTDIR\service.exe" install'
  Pop $0
  ${If} $0 != 0
    StrCpy $ExitCode ${EXIT_SERVICE_INSTALL}
    Goto fail
  ${EndIf}

  !insertmacro ForEachProgram DropKeptFile
  !ifdef WEBVIEW2_BOOTSTRAPPER
    Call InstallWebView2IfMissing
  !endif
  StrCpy $Registering 1
  ClearErrors
  CreateShortcut "${SHORTCUT}" "$INSTDIR\app.exe" "" "$INSTDIR\app.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Orvanta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvanta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\app.exe,0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${If} ${Errors}
    StrCpy $ExitCode ${EXIT_WRITE_FAILED}
    Goto fail
  ${EndIf}

  ${If} ${Silent}
  ${AndIf} $NoRun != 1
    Call LaunchApp
  ${EndIf}
  Return

fail:
  Call RollBack
  MessageBox MB_ICONSTOP "Orvanta 安装失败（代码 $ExitCode），详情见安装窗口。" /SD IDOK
  SetErrorLevel $ExitCode
  Abort
SectionEnd

Function un.onInit
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

; Takes away everything the installer put in place. The users' data folders
; (under each user's LOCALAPPDATA) stay. When the service cannot be removed the
; files stay too, so the uninstaller can run again.
Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  InitPluginsDir
  File "/oname=${HELPER}" "${STAGE}\setup_helper.exe"

  !insertmacro Helper stop-program "$INSTDIR\app.exe" ${EXIT_APP_NOT_STOPPED}
  ${If} ${FileExists} "$INSTDIR\service.exe"
    ; Stops and deletes the service, then removes the driver and the adapter's
    ; network records (it needs wintun.dll, which goes afterwards).
    nsExec::ExecToLog '"$INSTDIR\service.exe" uninstall'
    Pop $0
    ${If} $0 != 0
      StrCpy $ExitCode ${EXIT_SERVICE_UNINSTALL}
      Goto fail
    ${EndIf}
    !insertmacro Helper stop-program "$INSTDIR\service.exe" ${EXIT_SERVICE_NOT_STOPPED}
  ${EndIf}

  !insertmacro ForEachKnownFile RemoveFile
  !insertmacro ForEachKnownFile DropKeptFile
  RMDir /r "$INSTDIR\logs"
  Delete "$INSTDIR\${UNINSTALLER}"
  SetOutPath "$TEMP" ; a folder in use as the working folder cannot go
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Return

fail:
  DetailPrint "卸载失败（代码 $ExitCode）"
  MessageBox MB_ICONSTOP "Orvanta 卸载失败（代码 $ExitCode），详情见卸载窗口。" /SD IDOK
  SetErrorLevel $ExitCode
  Abort
SectionEnd

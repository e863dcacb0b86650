# What the Windows installer is given besides the programs it builds: the files
# it places beside them, Microsoft's WebView2 runtime bootstrapper and the
# code-signing identity. Kept in the cache once given (make installer/release
# WINTUN_DLL=... and so on); `cmake -DORVANTA_WINTUN_DLL= build/...` forgets one.

# Each carried file: its cache variable (without ORVANTA_), its name in the
# installed folder, and what a user of an installer without it loses.
set(ORVANTA_CARRIED_FILES WINTUN_DLL WEBVIEW2_LOADER_DLL GEOSITE_DAT GEOIP_DAT)
set(ORVANTA_CARRIED_WINTUN_DLL_NAME wintun.dll)
set(ORVANTA_CARRIED_WINTUN_DLL_COST "no connection works: the service cannot open the adapter")
set(ORVANTA_CARRIED_WEBVIEW2_LOADER_DLL_NAME WebView2Loader.dll)
set(ORVANTA_CARRIED_WEBVIEW2_LOADER_DLL_COST "the app's window cannot show its page")
set(ORVANTA_CARRIED_GEOSITE_DAT_NAME geosite.dat)
set(ORVANTA_CARRIED_GEOSITE_DAT_COST "smart mode's domain rules match nothing: domestic sites go through the node")
set(ORVANTA_CARRIED_GEOIP_DAT_NAME geoip.dat)
set(ORVANTA_CARRIED_GEOIP_DAT_COST "smart mode's address rules match nothing: domestic addresses go through the node")
foreach(var ${ORVANTA_CARRIED_FILES})
  set(ORVANTA_${var} "" CACHE FILEPATH
      "${ORVANTA_CARRIED_${var}_NAME} the installer places beside the programs (empty: none)")
endforeach()

set(ORVANTA_WEBVIEW2_BOOTSTRAPPER "" CACHE FILEPATH
    "MicrosoftEdgeWebview2Setup.exe, run silently by the installer where the WebView2 runtime is missing (empty: none)")
set(ORVANTA_WEBVIEW2_BOOTSTRAPPER_COST
    "where the WebView2 runtime is missing the installer cannot add it; the app's window then names its download page")

# Authenticode signing: a PKCS#12 file, or a certificate (chain) and key in PEM
# or DER; the password, when there is one, in a file (never on a command line).
set(ORVANTA_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing certificate and key")
set(ORVANTA_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (chain), used with ORVANTA_SIGN_KEY")
set(ORVANTA_SIGN_KEY "" CACHE FILEPATH "Private key of ORVANTA_SIGN_CERT")
set(ORVANTA_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of the key or PKCS#12 file")
set(ORVANTA_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server (empty: signatures carry no timestamp)")
set(ORVANTA_SIGNING_COST "Windows shows the publisher as \"Unknown\" at the elevation prompt and SmartScreen warns about the installer")
if(ORVANTA_SIGN_PKCS12 OR (ORVANTA_SIGN_CERT AND ORVANTA_SIGN_KEY))
  set(ORVANTA_SIGNING ON)
else()
  set(ORVANTA_SIGNING OFF)
endif()

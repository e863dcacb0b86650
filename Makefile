# The two entry points: `make run` (the whole system) and `make test` (every test).
# Both install what is missing and build first.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build windows installer release run test test-windows bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Windows programs (build/windows/bin), cross-built with MinGW-w64 against the
# libraries scripts/windows-deps.sh builds once per set of source versions.
WINDOWS_BUILD := build/windows
# What the installer is given (kept in the build's cache once given): the files
# it places beside the programs, WebView2's bootstrapper, and the code-signing
# identity: make installer WINTUN_DLL=... WEBVIEW2_LOADER_DLL=... GEOSITE_DAT=...
# GEOIP_DAT=... WEBVIEW2_BOOTSTRAPPER=... SIGN_PKCS12=... SIGN_PASSWORD_FILE=...
# (or SIGN_CERT=... SIGN_KEY=...) SIGN_TIMESTAMP_URL=...
INSTALLER_FILES := WINTUN_DLL WEBVIEW2_LOADER_DLL GEOSITE_DAT GEOIP_DAT WEBVIEW2_BOOTSTRAPPER \
  SIGN_PKCS12 SIGN_CERT SIGN_KEY SIGN_PASSWORD_FILE
WINDOWS_FILES := $(foreach v,$(INSTALLER_FILES),$(if $($(v)),-DORVANTA_$(v)="$(abspath $($(v)))")) \
  $(if $(SIGN_TIMESTAMP_URL),-DORVANTA_SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)")
windows: deps
	@deps=$$(bash scripts/windows-deps.sh) && \
	  cmake --preset windows -DORVANTA_WINDOWS_DEPS="$$deps" $(WINDOWS_FILES) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The NSIS installer of the Windows programs: build/windows/Orvanta-Setup-VERSION.exe.
installer: windows
	@cmake --build $(WINDOWS_BUILD) --target installer

# The installer to ship, build/windows-release/Orvanta-Setup-VERSION.exe, with
# its build record (.manifest.json) beside it and the programs' symbols in
# build/windows-release/symbols: production settings, every file given above,
# signed. Refuses, naming each missing setting or file, without them; the
# remote-values verify key is given as VERIFY_KEY=BASE64-SPKI.
RELEASE_BUILD := build/windows-release
release: deps
	@deps=$$(bash scripts/windows-deps.sh) && \
	  cmake --preset windows-release -DORVANTA_WINDOWS_DEPS="$$deps" $(WINDOWS_FILES) \
	    $(if $(VERIFY_KEY),-DORVANTA_VERIFY_KEY="$(VERIFY_KEY)") >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target installer

run: build
	@bash scripts/run.sh $(BUILD)

# Every test: the Linux build's, then the Windows build's under Wine (its prefixes
# made first, once); both sets run even when the first fails. About one Windows
# test process in a thousand ends at once without output under Wine (see
# docs/windows.md): a Windows test that fails is run once more, and the retry
# shows in the output.
WINE_CTEST := ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2
test: build windows
	@status=0; \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 || status=1; \
	  scripts/wine-run cmd.exe /c exit && scripts/wine-run-display cmd.exe /c exit && \
	  $(WINE_CTEST) || status=1; \
	  exit $$status

# The Windows build's tests alone.
test-windows: build windows
	@scripts/wine-run cmd.exe /c exit && scripts/wine-run-display cmd.exe /c exit
	@$(WINE_CTEST)

bench: build
	@bash bench/run.sh $(BUILD)

# Bounded libFuzzer runs (FUZZ_SECONDS each).
FUZZ_SECONDS ?= 60
fuzz: deps
	@test -f build/fuzz/build.ninja || cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@bash tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build

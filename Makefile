# The two entry points: `make run` (the whole system) and `make test` (every test).
# Both install what is missing and build first.
PRESET ?= dev
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build windows installer run test test-windows bench fuzz clean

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
# Files the installer places beside the programs when given (kept in the build's
# cache once given): make installer WINTUN_DLL=... WEBVIEW2_LOADER_DLL=...
# GEOSITE_DAT=... GEOIP_DAT=...
WINDOWS_FILES := $(if $(WINTUN_DLL),-DORVANTA_WINTUN_DLL="$(abspath $(WINTUN_DLL))") \
  $(if $(WEBVIEW2_LOADER_DLL),-DORVANTA_WEBVIEW2_LOADER_DLL="$(abspath $(WEBVIEW2_LOADER_DLL))") \
  $(if $(GEOSITE_DAT),-DORVANTA_GEOSITE_DAT="$(abspath $(GEOSITE_DAT))") \
  $(if $(GEOIP_DAT),-DORVANTA_GEOIP_DAT="$(abspath $(GEOIP_DAT))")
windows: deps
	@deps=$$(bash scripts/windows-deps.sh) && \
	  cmake --preset windows -DORVANTA_WINDOWS_DEPS="$$deps" $(WINDOWS_FILES) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The NSIS installer of the Windows programs: build/windows/Orvanta-Setup-VERSION.exe.
installer: windows
	@cmake --build $(WINDOWS_BUILD) --target installer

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

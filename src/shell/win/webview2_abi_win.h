// The WebView2 COM interfaces the shell calls, declared by us from Microsoft's
// published reference (no SDK header is used). Every interface lists its vtable
// slots in the documented order up to the last one we call; slots we never call
// are declared with the documented name and a placeholder signature (their
// position is all that matters). Slot numbers in the comments count IUnknown's
// three first.
//
// Every interface here is as introduced in SDK 0.9.430 except
// ICoreWebView2Controller2 (1.0.774.44), the controller's second version; later
// releases add new numbered interfaces and never change these. How the order was
// checked:
//  - the "...Vtbl" structure pages of Microsoft's Win32 API reference
//    (learn.microsoft.com/windows/windows-app-sdk/api/win32/webview2/ns-webview2-<name>vtbl)
//    list the slots in order: ICoreWebView2Vtbl, ICoreWebView2ControllerVtbl,
//    ICoreWebView2Controller2Vtbl, ICoreWebView2EnvironmentVtbl,
//    ICoreWebView2SettingsVtbl, ICoreWebView2WebResourceRequestedEventArgsVtbl,
//    ICoreWebView2WebResourceRequestVtbl, ICoreWebView2HttpRequestHeadersVtbl,
//    ICoreWebView2HttpHeadersCollectionIteratorVtbl, ICoreWebView2DeferralVtbl,
//    ICoreWebView2NavigationStartingEventArgsVtbl,
//    ICoreWebView2NewWindowRequestedEventArgsVtbl,
//    ICoreWebView2ProcessFailedEventArgsVtbl;
//  - cross-checked, for the order only, against a public Go binding generated
//    from the IDL (one struct field per slot) for every interface above but
//    Controller2, Deferral and ProcessFailedEventArgs, and against public code that calls by slot number:
//    ICoreWebView2 add_NavigationStarting = 7, Controller put_IsVisible = 4,
//    Close = 24, get_CoreWebView2 = 25, Controller2 put_DefaultBackgroundColor
//    = 27, NavigationStartingEventArgs get_Uri = 3, put_Cancel = 8;
//  - the handler interfaces have IUnknown's slots and Invoke (slot 3); their
//    IIDs and ICoreWebView2Controller2's were matched in several independent
//    public bindings (C#, Go, Delphi, Zig), ICoreWebView2ProcessFailedEventHandler's
//    in a C# binding; ProcessFailed's slot (25) and Reload's (31) are ICoreWebView2Vtbl's.
// Method signatures follow the reference pages of each method. The slot test
// (tests/windows/app/webview2_abi_test.cc) reads the slot of every method we call
// from the compiled declarations and compares it, and each IID, with a table
// written from that documentation; the static_asserts at the end hold the
// by-value structs to their documented layout. Whether the runtime is what its
// documentation says only a real WebView2 runtime shows (docs/windows.md).
#pragma once

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstddef>
#include <cstdint>

namespace orv::shell::wv2 {

// A slot we never call: its documented name keeps the order readable.
struct Unused;

struct EventRegistrationToken {
  std::int64_t value;
};

// COREWEBVIEW2_COLOR: alpha first.
struct Color {
  BYTE A, R, G, B;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT (first member).
enum WebResourceContext : int { kWebResourceContextAll = 0 };
// COREWEBVIEW2_MOVE_FOCUS_REASON (first member).
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0 };

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// ICoreWebView2WebResourceResponse: passed along, never called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr IID kIid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;  // 3
};

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr IID kIid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;  // 3
};

// ICoreWebView2WebResourceRequestedEventHandler.
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr IID kIid = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;  // 3
};

// ICoreWebView2NavigationStartingEventHandler.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr IID kIid = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;  // 3
};

// ICoreWebView2NewWindowRequestedEventHandler.
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr IID kIid = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;  // 3
};

// ICoreWebView2ProcessFailedEventHandler.
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr IID kIid = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;  // 3
};

// ICoreWebView2Environment: slots 3-4 (of 0-7).
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;  // 4
};

// ICoreWebView2Controller: slots 3-25, all of them.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(Unused*) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;               // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(Unused*) = 0;                         // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                     // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(Unused*) = 0;                     // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(Unused*) = 0;                     // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused*) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Unused*) = 0;           // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(Unused*) = 0;             // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;           // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused*) = 0;             // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Unused*) = 0;          // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(Unused*) = 0;                       // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Unused*) = 0;                    // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(Unused*) = 0;                      // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Unused*) = 0;                   // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused*) = 0;          // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Unused*) = 0;       // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(Unused*) = 0;                   // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(Unused*) = 0;                   // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;         // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                     // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;  // 25
};

// ICoreWebView2Controller2, the controller's second version: slots 26-27, after
// ICoreWebView2Controller's.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr IID kIid = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Unused*) = 0;              // 26
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color backgroundColor) = 0;  // 27
};

// ICoreWebView2Settings: slots 3-16 (of 0-20).
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(Unused*) = 0;                       // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(Unused*) = 0;                       // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(Unused*) = 0;                   // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(Unused*) = 0;        // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(Unused*) = 0;        // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(Unused*) = 0;                    // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(Unused*) = 0;                    // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(Unused*) = 0;         // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;    // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(Unused*) = 0;                 // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;            // 16
};

// ICoreWebView2: slots 3-57 (of 0-60).
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(Unused*) = 0;                                 // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                               // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(Unused*) = 0;                           // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Unused*) = 0;                  // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(Unused*) = 0;                         // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Unused*) = 0;                      // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(Unused*) = 0;                          // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Unused*) = 0;                       // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(Unused*) = 0;                         // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Unused*) = 0;                      // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(Unused*) = 0;                    // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Unused*) = 0;                 // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(Unused*) = 0;                // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Unused*) = 0;             // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(Unused*) = 0;               // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Unused*) = 0;            // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(Unused*) = 0;                    // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Unused*) = 0;                 // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(Unused*) = 0;                    // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Unused*) = 0;                 // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;  // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Unused*) = 0;                       // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(Unused*) = 0;        // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(Unused*) = 0;     // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(Unused*) = 0;                              // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(Unused*) = 0;                             // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                            // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(Unused*) = 0;                       // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(Unused*) = 0;                     // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(Unused*) = 0;                     // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Unused*) = 0;                  // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(Unused*) = 0;                 // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(Unused*) = 0;                       // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(Unused*) = 0;                              // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(Unused*) = 0;                           // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                            // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                         // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(Unused*) = 0;           // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                              // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;  // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Unused*) = 0;                  // 45
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(Unused*) = 0;                   // 46
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(Unused*) = 0;                // 47
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(Unused*) = 0;                          // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(Unused*) = 0;                      // 49
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(Unused*) = 0;                 // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                                // 51
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(Unused*) = 0;       // 52
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(Unused*) = 0;    // 53
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(Unused*) = 0;              // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;  // 55
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(Unused*) = 0;                // 56
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  WebResourceContext resourceContext) = 0;  // 57
};

// ICoreWebView2HttpHeadersCollectionIterator: slots 3-5, all of them.
struct ICoreWebView2HttpHeadersCollectionIterator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* hasCurrent) = 0;         // 4
  virtual HRESULT STDMETHODCALLTYPE MoveNext(BOOL* hasNext) = 0;                        // 5
};

// ICoreWebView2HttpRequestHeaders: slots 3-8, all of them.
struct ICoreWebView2HttpRequestHeaders : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetHeader(Unused*) = 0;     // 3
  virtual HRESULT STDMETHODCALLTYPE GetHeaders(Unused*) = 0;    // 4
  virtual HRESULT STDMETHODCALLTYPE Contains(Unused*) = 0;      // 5
  virtual HRESULT STDMETHODCALLTYPE SetHeader(Unused*) = 0;     // 6
  virtual HRESULT STDMETHODCALLTYPE RemoveHeader(Unused*) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** iterator) = 0;  // 8
};

// ICoreWebView2WebResourceRequest: slots 3-9, all of them.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_Uri(Unused*) = 0;                                     // 4
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;                           // 5
  virtual HRESULT STDMETHODCALLTYPE put_Method(Unused*) = 0;                                  // 6
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;                       // 7
  virtual HRESULT STDMETHODCALLTYPE put_Content(Unused*) = 0;                                 // 8
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;  // 9
};

// ICoreWebView2Deferral: slot 3, all of it.
struct ICoreWebView2Deferral : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;  // 3
};

// ICoreWebView2WebResourceRequestedEventArgs: slots 3-6 (of 0-7).
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;     // 3
  virtual HRESULT STDMETHODCALLTYPE get_Response(Unused*) = 0;                                      // 4
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;   // 5
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;              // 6
};

// ICoreWebView2NavigationStartingEventArgs: slots 3-8 (of 0-9).
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;          // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(Unused*) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(Unused*) = 0;     // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(Unused*) = 0;   // 6
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(Unused*) = 0;           // 7
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;       // 8
};

// ICoreWebView2NewWindowRequestedEventArgs: slots 3-6 (of 0-10).
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(Unused*) = 0;    // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(Unused*) = 0;    // 5
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
};

// COREWEBVIEW2_PROCESS_FAILED_KIND (the first two members).
enum ProcessFailedKind : int { kBrowserProcessExited = 0, kRenderProcessExited = 1 };

// ICoreWebView2ProcessFailedEventArgs: slot 3, all of it.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

// The loader's export (WebView2Loader.dll).
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
inline constexpr const char* kLoaderModule = "WebView2Loader";
inline constexpr const char* kCreateEnvironmentExport = "CreateCoreWebView2EnvironmentWithOptions";

// What is passed by value must have the documented layout: a wrong one would not
// fail a call, only pass wrong values. EventRegistrationToken is one __int64;
// COREWEBVIEW2_COLOR four BYTEs in the order A, R, G, B; RECT four LONGs; the
// enums are C enums, the size of an int.
static_assert(sizeof(EventRegistrationToken) == 8 && offsetof(EventRegistrationToken, value) == 0);
static_assert(sizeof(Color) == 4 && offsetof(Color, A) == 0 && offsetof(Color, R) == 1 && offsetof(Color, G) == 2 &&
              offsetof(Color, B) == 3);
static_assert(sizeof(RECT) == 16 && offsetof(RECT, left) == 0 && offsetof(RECT, top) == 4 &&
              offsetof(RECT, right) == 8 && offsetof(RECT, bottom) == 12);
static_assert(sizeof(WebResourceContext) == 4 && sizeof(MoveFocusReason) == 4 && sizeof(ProcessFailedKind) == 4);
static_assert(sizeof(BOOL) == 4 && sizeof(HRESULT) == 4);

}  // namespace orv::shell::wv2

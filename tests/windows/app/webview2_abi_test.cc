// Our WebView2 declarations (shell/win/webview2_abi_win.h) against Microsoft's
// documented interfaces, without a runtime: the vtable slot of every method we
// call, read from its pointer-to-member value, and every interface id we use.
//
// The expected slots are written here by hand from the documented method order
// (the "…Vtbl" structure pages of the Win32 WebView2 reference, which list each
// interface's methods in vtable order after IUnknown's three). Versions: every
// interface is as introduced in WebView2 SDK 0.9.430 (each page's "Applies to"),
// except ICoreWebView2Controller2 (1.0.774.44), which continues
// ICoreWebView2Controller's vtable; a published interface never changes, later
// SDKs add numbered interfaces. The interface ids are the documented ones (the
// MIDL_INTERFACE value of each interface in the SDK's reference).
//
// MinGW's g++ follows the Itanium C++ ABI: a pointer to a virtual member function
// is {1 + the slot's byte offset in the vtable, this-adjustment}, so a slot is
// (ptr - 1) / sizeof(void*). A method moved, added or dropped in our header
// shifts the slots behind it and fails here.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/win/webview2_abi_win.h"

namespace orv::shell::wv2 {
namespace {

// The Itanium representation of a pointer to member function.
struct MemberPointer {
  std::ptrdiff_t ptr;
  std::ptrdiff_t adj;
};

// -1 for anything but a virtual function of a primary base (no adjustment).
template <class C, class M>
std::ptrdiff_t slotOf(M C::*member) {
  static_assert(sizeof(member) == sizeof(MemberPointer), "not the Itanium ABI's pointer to member function");
  MemberPointer raw;
  std::memcpy(&raw, &member, sizeof raw);
  if ((raw.ptr & 1) == 0 || raw.adj != 0) return -1;
  return (raw.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

struct Slot {
  const char* method;
  std::ptrdiff_t declared;
  std::ptrdiff_t documented;
};

#define SLOT(Interface, Method, documented) {#Interface "::" #Method, slotOf(&Interface::Method), documented}

TEST(WebView2Abi, EveryCalledMethodSitsAtItsDocumentedSlot) {
  const Slot slots[] = {
      // IUnknown's three come first in every interface (QueryInterface, 0, has a
      // template overload in MinGW's header, so it is not named here).
      SLOT(ICoreWebView2, AddRef, 1),
      SLOT(ICoreWebView2, Release, 2),
      // ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler and the other handlers.
      SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
      SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
      SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
      SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
      // ICoreWebView2EnvironmentVtbl.
      SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
      SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
      // ICoreWebView2ControllerVtbl.
      SLOT(ICoreWebView2Controller, put_IsVisible, 4),
      SLOT(ICoreWebView2Controller, put_Bounds, 6),
      SLOT(ICoreWebView2Controller, MoveFocus, 12),
      SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23),
      SLOT(ICoreWebView2Controller, Close, 24),
      SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
      // ICoreWebView2Controller2Vtbl: ICoreWebView2Controller's 0-25, then its own.
      SLOT(ICoreWebView2Controller2, Close, 24),
      SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor, 27),
      // ICoreWebView2SettingsVtbl.
      SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6),
      SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
      SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
      SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
      SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
      // ICoreWebView2Vtbl.
      SLOT(ICoreWebView2, get_Settings, 3),
      SLOT(ICoreWebView2, Navigate, 5),
      SLOT(ICoreWebView2, add_NavigationStarting, 7),
      SLOT(ICoreWebView2, add_ProcessFailed, 25),
      SLOT(ICoreWebView2, Reload, 31),
      SLOT(ICoreWebView2, add_NewWindowRequested, 44),
      SLOT(ICoreWebView2, add_WebResourceRequested, 55),
      SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
      // ICoreWebView2WebResourceRequestedEventArgsVtbl.
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
      SLOT(ICoreWebView2WebResourceRequestedEventArgs, GetDeferral, 6),
      // ICoreWebView2WebResourceRequestVtbl.
      SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
      SLOT(ICoreWebView2WebResourceRequest, get_Method, 5),
      SLOT(ICoreWebView2WebResourceRequest, get_Content, 7),
      SLOT(ICoreWebView2WebResourceRequest, get_Headers, 9),
      // ICoreWebView2HttpRequestHeadersVtbl.
      SLOT(ICoreWebView2HttpRequestHeaders, GetIterator, 8),
      // ICoreWebView2HttpHeadersCollectionIteratorVtbl.
      SLOT(ICoreWebView2HttpHeadersCollectionIterator, GetCurrentHeader, 3),
      SLOT(ICoreWebView2HttpHeadersCollectionIterator, get_HasCurrentHeader, 4),
      SLOT(ICoreWebView2HttpHeadersCollectionIterator, MoveNext, 5),
      // ICoreWebView2DeferralVtbl.
      SLOT(ICoreWebView2Deferral, Complete, 3),
      // ICoreWebView2NavigationStartingEventArgsVtbl.
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
      SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
      // ICoreWebView2NewWindowRequestedEventArgsVtbl.
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
      // ICoreWebView2ProcessFailedEventArgsVtbl.
      SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),
  };
  for (const Slot& s : slots) EXPECT_EQ(s.declared, s.documented) << s.method;
}

std::string text(const IID& iid) {
  char out[40];
  std::snprintf(out, sizeof out, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1], iid.Data4[2],
                iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
  return out;
}

// The ids the runtime asks our handlers for (QueryInterface) and the one we ask
// the controller for.
TEST(WebView2Abi, InterfaceIdsAreTheDocumentedOnes) {
  struct Id {
    const char* name;
    IID declared;
    const char* documented;
  };
  const Id ids[] = {
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid, "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid, "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
      {"ICoreWebView2WebResourceRequestedEventHandler", ICoreWebView2WebResourceRequestedEventHandler::kIid,
       "ab00b74c-15f1-4646-80e8-e76341d25d71"},
      {"ICoreWebView2NavigationStartingEventHandler", ICoreWebView2NavigationStartingEventHandler::kIid,
       "9adbe429-f36d-432b-9ddc-f8881fbd76e3"},
      {"ICoreWebView2NewWindowRequestedEventHandler", ICoreWebView2NewWindowRequestedEventHandler::kIid,
       "d4c185fe-c81c-4989-97af-2d3fa7ab5651"},
      {"ICoreWebView2ProcessFailedEventHandler", ICoreWebView2ProcessFailedEventHandler::kIid,
       "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"},
      {"ICoreWebView2Controller2", ICoreWebView2Controller2::kIid, "c979903e-d4ca-4228-92eb-47ee3fa96eab"},
  };
  for (const Id& id : ids) EXPECT_EQ(text(id.declared), id.documented) << id.name;
}

// The documented values of the enumerations we pass.
static_assert(kWebResourceContextAll == 0);  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
static_assert(kMoveFocusProgrammatic == 0);  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
static_assert(kBrowserProcessExited == 0 && kRenderProcessExited == 1);  // COREWEBVIEW2_PROCESS_FAILED_KIND_…

}  // namespace
}  // namespace orv::shell::wv2

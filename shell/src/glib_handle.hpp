#pragma once

// Owning handles for the toolkit's reference-counted and allocated objects: each is let go by
// the function that matches how it was obtained, once, when its handle ends.

#include "platform/owned.hpp"

#include <webkit/webkit.h>

namespace kobrethun::shell {

using platform::Owned;

// Objects of the GObject type system (JSCValue, GInputStream, WebKitUserContentManager, ...).
template <class T>
using GObjectHandle = Owned<T, g_object_unref>;

using BytesHandle = Owned<GBytes, g_bytes_unref>;
using ErrorHandle = Owned<GError, g_error_free>;
using StringHandle = Owned<char, g_free>;
using MainLoopHandle = Owned<GMainLoop, g_main_loop_unref>;
using UserScriptHandle = Owned<WebKitUserScript, webkit_user_script_unref>;
using MessageReplyHandle = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace kobrethun::shell

#pragma once
// The page-side bridge: the one frozen object `window.__QUENLIVAR__` that the shell puts into its
// own page before any page script runs. Both fronts share its logic and differ only in how an
// envelope reaches the program and where asset addresses point.
#include <string>
#include <string_view>

namespace qv {

// The window: envelopes go to the WebKit script message handler `quenlivar` (with reply), the
// program's answers and events come back as JSON texts of batches (PageChannel::encode), handed as
// string arguments to `__QUENLIVAR__.__deliver(text)` (deliver_function_body), and assets are
// `asset_prefix` + encodeURIComponent(path) (the window's media route). The bridge is made only for
// a page of `page_origin` ("quenlivar://localhost", or the development server's origin).
std::string window_bridge_script(std::string_view asset_prefix, std::string_view page_origin);

// The loopback test front: envelopes are POSTed to /__shell/invoke with the token, answers and
// events arrive on the /__shell/events stream, each message the same JSON text of a batch, handed
// to the same `deliver`; assets are "<origin>/asset/" + encoded path.
std::string loopback_bridge_script(std::string_view token);

// The body of the function the window calls in its page with the JSON texts of what it drained,
// bound in order to the arguments deliver_argument_name(0), (1), … (WebKit passes strings, not
// lists of them): they arrive as string values, never parsed as script source.
std::string deliver_function_body(size_t texts);
std::string deliver_argument_name(size_t index);

// The name of the WebKit message handler.
inline constexpr const char* kBridgeHandlerName = "quenlivar";

// The envelope name of the file-open dialog, served by the front itself on the main thread.
inline constexpr const char* kDialogOpenCommand = "plugin:dialog|open";

}  // namespace qv

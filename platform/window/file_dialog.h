#pragma once
// The page's file-open dialog (GtkFileChooserNative), answered through the page's responder.
#include <gtk/gtk.h>

#include "common/json.h"
#include "platform/invoke.h"

namespace qv::window {

// Main thread only. Shows the dialog without blocking the loop; cancel answers null.
void open_file_dialog(GtkWindow* parent, const Json& args, Responder responder);

}  // namespace qv::window

/*
 * open_file_dialog turns the page's request into a modal native chooser for a file or a folder,
 * single or multiple, with case-insensitive extension filters, and returns at once. A heap Pending
 * carries the responder to the response signal. There on_response collects the chosen names,
 * resolves the responder and releases the dialog.
 */
#include "platform/window/file_dialog.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_options.h"

namespace qv::window {

namespace {
struct Pending {
  Responder responder;
  bool multiple;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Taking ownership here deletes Pending once the answer is given, whatever the response was.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::vector<std::string> chosen;
  // Any other response, such as cancel or close, leaves chosen empty for dialog_answer.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      // Each name is a copy owned by the list, freed as soon as it is copied into chosen.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  pending->responder.resolve(dialog_answer(chosen, pending->multiple));
  // Drops the reference held since gtk_file_chooser_native_new, which kept the dialog alive while
  // it was shown.
  g_object_unref(dialog);
}
}  // namespace

void open_file_dialog(GtkWindow* parent, const Json& args, Responder responder) {
  DialogRequest request = read_dialog_request(args);
  GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.options.title.empty() ? nullptr : request.options.title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
  for (const auto& f : request.options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  }
  auto* pending = new Pending{std::move(responder), request.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qv::window

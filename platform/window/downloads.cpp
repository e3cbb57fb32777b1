#include "platform/window/downloads.h"

#include <filesystem>
#include <set>

#include "platform/dialog_options.h"

namespace qv::window {

namespace {
// Names handed to downloads of this run (main thread only): two exports started at once must not
// be given the same free name before either file exists.
std::set<std::filesystem::path>& handed_out() {
  static auto* names = new std::set<std::filesystem::path>;
  return *names;
}

gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path folder = special ? special : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto target = free_download_path(folder, suggested ? suggested : "",
                                   [](const std::filesystem::path& p) { return handed_out().count(p) > 0; });
  handed_out().insert(target);
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), nullptr);
}
}  // namespace

void watch_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace qv::window

#include "platform/window/window_front.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <utility>

#include "common/env.h"
#include "platform/asset_scope.h"
#include "platform/bridge_script.h"
#include "platform/page_channel.h"
#include "platform/paths.h"
#include "platform/window/downloads.h"
#include "platform/window/file_dialog.h"
#include "platform/window/icon.h"
#include "platform/window/media_route.h"
#include "platform/window/software_rendering.h"
#include "platform/window/test_hook.h"

namespace qv::window {

namespace {

std::string take_error(GError* err, const std::string& fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// Opens a URI with the system's default handler (GIO; no shell command line). Main thread only.
std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  return std::unexpected(take_error(err, "Couldn't open " + uri));
}

// Runs `fn` on the main thread and waits for its result; runs it at once when already there.
template <class Fn>
auto on_main_thread(Fn fn) -> decltype(fn()) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  using R = decltype(fn());
  struct Job {
    Fn fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->done.set_value(job->fn());
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

class WindowShell;

// Everything the window needs for the life of the process (never freed: the process ends with
// _exit while worker threads may still hold the handle).
struct Front {
  WindowConfig config;
  Hooks hooks;
  std::shared_ptr<WindowShell> shell;
  AppHandle handle;
  std::unique_ptr<PageChannel> channel;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;  // the page's: "quenlivar://localhost", or the development server's
  std::unique_ptr<MediaRoute> media;
  std::unique_ptr<TestHook> test_hook;
  ClaimedNames download_names;  // used on the main thread only
  PageRestarts restarts;        // used on the main thread only
  std::string message;          // what the window shows once it gave the page up
  GtkWidget* given_up = nullptr;  // the web view it took out of the window then
  int status = 0;
};

class WindowShell final : public Shell {
 public:
  explicit WindowShell(Front* front) : front_(front) {}
  void emit(const std::string& event, const Json& payload) override { front_->channel->emit(event, payload); }
  void emit_text(const std::string& event, JsonText payload) override {
    front_->channel->emit_text(event, std::move(payload));
  }
  std::filesystem::path app_data_dir() const override { return default_app_data_dir(); }
  std::filesystem::path resource_dir() const override { return executable_dir(); }
  std::expected<void, std::string> open_path(const std::string& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) return std::unexpected(take_error(err, "Couldn't open " + path));
    std::string text(uri);
    g_free(uri);
    return on_main_thread([text] { return launch_default(text); });
  }

 private:
  Front* front_;
};

// ---- the page's answers and events: one queue, drained on the main thread ----

// A string variant that owns `text` instead of copying it; WebKit holds it until it has sent it on.
GVariant* string_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  // Trusted: the channel's text is UTF-8 without a NUL (JSON escapes U+0000), as a string variant must be.
  GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return variant;
}

// Calls the bridge's delivery function in the page with `texts`, each a string argument, in order.
void deliver_to_page(WebKitWebView* view, std::span<PageMessage> texts) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  for (size_t i = 0; i < texts.size(); ++i)
    g_variant_dict_insert_value(&args, deliver_argument_name(i).c_str(), string_variant(std::move(texts[i].encoded)));
  // WebKit takes its own reference to the arguments: a floating one handed over would never be freed.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  const std::string body = deliver_function_body(texts.size());
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

// What is queued goes to the page as the bridge's delivery function's string arguments, which it
// reads with JSON.parse: building and evaluating a script of a listing took seconds. The texts were
// made on the threads that queued them (Encoding::OnPush); a long backlog (events queued while the
// page was busy) goes in calls of a bounded number of arguments.
gboolean drain_to_page(gpointer data) {
  constexpr size_t kTextsPerCall = 64;
  auto* front = static_cast<Front*>(data);
  auto batch = front->channel->drain();
  if (!front->view) return G_SOURCE_REMOVE;
  for (size_t at = 0; at < batch.size(); at += kTextsPerCall)
    deliver_to_page(front->view, std::span(batch).subspan(at, std::min(kTextsPerCall, batch.size() - at)));
  return G_SOURCE_REMOVE;
}

// ---- scheme handlers ----

void respond(WebKitURISchemeRequest* request, guint status, const std::string& body, const std::string& mime) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* front = static_cast<Front*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto file = lookup_page_file(front->config.page, path ? path : "/");
  if (!file) {
    respond(request, 404, "Not found", "text/plain");
    return;
  }
  respond(request, 200, file->bytes, file->mime);
}

// ---- commands from the page ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* front = static_cast<Front*>(data);
  JSCContext* js = jsc_value_get_context(value);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto envelope = parse_envelope(text);
  if (!envelope) {
    JSCValue* refusal = jsc_value_new_string(js, envelope.error().c_str());
    webkit_script_message_reply_return_value(reply, refusal);
    g_object_unref(refusal);
    return TRUE;
  }
  front->restarts.answered();
  Responder responder = front->channel->responder_for(envelope->id);
  if (envelope->cmd == kDialogOpenCommand) {
    open_file_dialog(front->window ? GTK_WINDOW(front->window) : nullptr, envelope->args, responder);
  } else {
    serve_request_on_worker(front->hooks.invoke,
                            Request{envelope->cmd, std::move(envelope->args), responder, front->handle},
                            front->hooks.arrive);
  }
  JSCValue* accepted = jsc_value_new_null(js);
  webkit_script_message_reply_return_value(reply, accepted);
  g_object_unref(accepted);
  return TRUE;
}

// ---- the test hook: a test's script run in the page ----

struct PageScript {
  Front* front;
  std::string script;
  std::promise<std::expected<Json, std::string>> done;
};

void page_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PageScript>> job(static_cast<std::shared_ptr<PageScript>*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!value) {
    (*job)->done.set_value(std::unexpected(take_error(err, "the script failed")));
    return;
  }
  gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  Json json = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  g_object_unref(value);
  (*job)->done.set_value(json.is_discarded() ? Json() : json);
}

// Runs on the main thread; the script is the body of an async function, awaited.
gboolean start_page_script(gpointer data) {
  std::unique_ptr<std::shared_ptr<PageScript>> job(static_cast<std::shared_ptr<PageScript>*>(data));
  WebKitWebView* view = (*job)->front->view;
  if (!view) {
    const std::string& message = (*job)->front->message;
    (*job)->done.set_value(std::unexpected(message.empty() ? std::string("the page is not shown yet")
                                                           : "the window shows no page but its message: " + message));
    return G_SOURCE_REMOVE;
  }
  const std::string& script = (*job)->script;
  auto* owned = job.release();  // page_script_done takes it back
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 page_script_done, owned);
  return G_SOURCE_REMOVE;
}

std::expected<Json, std::string> run_page_script(Front* front, const std::string& script) {
  auto job = std::make_shared<PageScript>(PageScript{front, script, {}});
  auto result = job->done.get_future();
  g_main_context_invoke(nullptr, start_page_script, new std::shared_ptr<PageScript>(job));
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    return std::unexpected(std::string("the page did not answer within a minute"));
  return result.get();
}

// ---- navigation ----

bool has_scheme(const std::string& uri, std::string_view scheme) {
  return uri.size() > scheme.size() && g_ascii_strncasecmp(uri.c_str(), scheme.data(), scheme.size()) == 0 &&
         uri[scheme.size()] == ':';
}

// The page never leaves our origin. Links to the web, mail and phone go to the system's handler;
// blob addresses of our own origin and data addresses (the page's exports) become downloads;
// everything else (a dropped file's file:// address, for one) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  auto* front = static_cast<Front*>(data);
  const std::string own = front->origin + "/";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && (uri.rfind(own, 0) == 0 || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri.rfind("blob:" + own, 0) == 0 || has_scheme(uri, "data")) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (opener_allows(front->config.opener_scope, uri)) (void)launch_default(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- the page's process ----

void load_page(Front* front) {
  front->restarts.shown();
  std::string entry = front->origin + "/" + front->config.entry;
  webkit_web_view_load_uri(front->view, entry.c_str());
}

void write_log(Front* front, const std::string& line) {
  if (front->hooks.log) front->hooks.log(front->handle, line);
}

// The window's own text in place of the web view, which needs no page process to show it.
void show_message(Front* front, std::string text) {
  front->message = std::move(text);
  front->given_up = GTK_WIDGET(g_object_ref(front->view));  // still inside its own signal here
  front->view = nullptr;
  gtk_container_remove(GTK_CONTAINER(front->window), front->given_up);
  GtkWidget* label = gtk_label_new(front->message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);  // the log's path can be copied
  gtk_widget_set_size_request(label, front->config.min_width, front->config.min_height);
  gtk_container_add(GTK_CONTAINER(front->window), label);
  gtk_widget_show(label);
}

// Whatever was queued for the page that ended, and every later answer to its calls, is dropped:
// the page shown next starts afresh and asks for what it shows.
void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* front = static_cast<Front*>(data);
  front->channel->new_page();
  const PageEnd why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::MemoryLimit
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? PageEnd::Stopped
                                                                        : PageEnd::Crashed;
  const bool again = front->restarts.ended();
  write_log(front, page_end_log_line(why, front->restarts, again));
  if (again) return load_page(front);
  write_log(front, gave_up_log_line(front->restarts));
  show_message(front, gave_up_message(front->restarts, front->hooks.log_file ? front->hooks.log_file(front->handle)
                                                                              : std::filesystem::path()));
}

// ---- start-up ----

void build_window(Front* front) {
  const auto& cfg = front->config;
  front->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(front->window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(front->window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(front->window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(front->window), cfg.decorated);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(front->window), GTK_WIN_POS_CENTER);
  set_window_icon(GTK_WINDOW(front->window));
  g_signal_connect(front->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  front->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", front->context,
                                             "user-content-manager", front->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(front->view);
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools);
  fit_rendering_to_display(settings, gtk_widget_get_display(front->window));
  // The minimum applies to the content area, so it is the web view's size request.
  gtk_widget_set_size_request(GTK_WIDGET(front->view), cfg.min_width, cfg.min_height);
  g_signal_connect(front->view, "decide-policy", G_CALLBACK(on_decide_policy), front);
  g_signal_connect(front->view, "web-process-terminated", G_CALLBACK(on_page_process_ended), front);
  gtk_container_add(GTK_CONTAINER(front->window), GTK_WIDGET(front->view));

  load_page(front);
  gtk_widget_show_all(front->window);
  gtk_window_present(GTK_WINDOW(front->window));
  gtk_widget_grab_focus(GTK_WIDGET(front->view));
}

gboolean start(gpointer data) {
  auto* front = static_cast<Front*>(data);
  if (front->hooks.setup) {
    auto ok = front->hooks.setup(front->handle);
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      front->status = 1;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  build_window(front);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool opener_allows(const std::vector<std::string>& scope, const std::string& uri) {
  for (const auto& pattern : scope) {
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string prefix = pattern.substr(0, pattern.size() - 1);
    if (uri.size() > prefix.size() && g_ascii_strncasecmp(uri.c_str(), prefix.c_str(), prefix.size()) == 0)
      return true;
  }
  return false;
}

RunResult run_window(const WindowConfig& config, const Hooks& hooks) {
  // Without a data folder nothing may be made anywhere, web-view data included: start-up ends here.
  if (auto dir = resolve_app_data_dir(); !dir) return std::unexpected(dir.error());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display to open the window on"));

  auto* front = new Front;
  front->config = config;
  front->hooks = hooks;
  front->restarts = PageRestarts(config.page_restarts);
  front->channel = std::make_unique<PageChannel>([front] { g_idle_add(drain_to_page, front); },
                                                 PageChannel::Encoding::OnPush);
  front->shell = std::make_shared<WindowShell>(front);
  front->handle = front->shell;
  auto data_dir = front->shell->app_data_dir();
  auto roots = scope_roots(config.asset_scope, data_dir, front->shell->app_local_data_dir());
  if (!roots) return std::unexpected(roots.error());
  front->origin = config.dev_server_port > 0 ? "http://127.0.0.1:" + std::to_string(config.dev_server_port)
                                             : std::string(kPageScheme) + "://localhost";
  auto media = MediaRoute::start(std::move(*roots), front->origin);
  if (!media) return std::unexpected("couldn't serve the recordings: " + media.error());
  front->media = std::move(*media);

  // Persistent website data, so the page's local storage survives a restart.
  std::string web_data = (data_dir / "webview").string();
  std::string web_cache = (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  // The web view loads only our own page and the media route on 127.0.0.1: no proxy may see either.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  front->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(front->context, kPageScheme, serve_page, front, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(front->context);
  // Secure, so the page is a secure context (clipboard writes); CORS-enabled, so the module script
  // and style sheet that the page build marks `crossorigin` load.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  watch_downloads(front->context, front->download_names);

  front->content = webkit_user_content_manager_new();
  std::string bridge = window_bridge_script(front->media->prefix(), front->origin);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(front->content, script);
  webkit_user_script_unref(script);
  g_signal_connect(front->content, "script-message-with-reply-received::quenlivar",
                   G_CALLBACK(on_script_message), front);
  webkit_user_content_manager_register_script_message_handler_with_reply(front->content, kBridgeHandlerName,
                                                                          nullptr);

  // Only when a test asks for it (the variable is absent in a normal start).
  auto hook = TestHook::start(env_text, [front](const std::string& script) { return run_page_script(front, script); });
  if (hook) front->test_hook = std::move(*hook);
  else if (env_text(kTestHookVariable)) return std::unexpected(hook.error());

  g_idle_add(start, front);
  gtk_main();
  if (front->status == 0 && hooks.on_exit) hooks.on_exit(front->handle);
  return front->status;
}

}  // namespace qv::window

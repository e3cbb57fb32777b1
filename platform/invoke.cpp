/*
 * Makes sure each page command ends in exactly one answer. serve_request calls the handler inline
 * and turns an unknown name, a handler that returns without answering, or an escaping exception
 * into a rejection. serve_request_on_worker runs the arrival step in order, then moves the request
 * to a detached thread.
 */
#include "platform/invoke.h"

#include <exception>
#include <thread>

namespace qv {

std::string command_not_found_text(const std::string& name) { return "command " + name + " not found"; }

void serve_request(const InvokeHandler& handler, Request request) noexcept {
  // A copy that shares the responder's state, so the rejections below still answer the page
  // whatever the handler did with the request.
  Responder responder = request.responder;
  try {
    // An empty handler counts as not knowing the name, so the page gets the not-found rejection.
    bool handled = handler && handler(request);
    if (!handled) responder.reject(Json(command_not_found_text(request.name)));
    else if (!responder.answered()) responder.reject(Json("command " + request.name + " gave no answer"));
  } catch (const std::exception& e) {
    responder.reject(Json(std::string(e.what())));
  } catch (...) {
    responder.reject(Json("command " + request.name + " failed"));
  }
}

void serve_request_on_worker(InvokeHandler handler, Request request, const ArrivalStep& arrive) noexcept {
  // Copied before the request is moved into the thread's lambda, so a failed thread start can
  // still reject through the shared state.
  Responder responder = request.responder;
  try {
    // Before the thread starts: whichever thread the scheduler runs first, what the arrival took
    // follows the order the requests came in.
    if (arrive) arrive(request);
    std::thread([handler = std::move(handler), request = std::move(request)]() mutable {
      serve_request(handler, std::move(request));
    }).detach();
  } catch (const std::exception& e) {
    responder.reject(Json(std::string(e.what())));
  } catch (...) {
    responder.reject(Json("the command could not be started"));
  }
}

}  // namespace qv

#include "platform/page_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/invoke.h"

namespace qv {
namespace {

JsonText to_text(const Json& j) {
  JsonText t;
  t.raw(dump_json(j));
  return t;
}

TEST(PageChannel, AnswersAndEventsKeepOneOrder) {
  std::atomic<int> wakes{0};
  PageChannel ch([&] { ++wakes; });
  auto responder = ch.responder_for(7);
  ch.emit("ready", Json{{"a", 1}});
  responder.resolve(Json("done"));
  responder.reject(Json("late"));  // a second answer never reaches the page
  auto batch = ch.drain();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].kind, PageMessage::Event);
  EXPECT_EQ(batch[1].kind, PageMessage::Resolve);
  EXPECT_EQ(batch[1].id, 7u);
  EXPECT_EQ(wakes.load(), 1);  // woken when it turned non-empty, not per message
  EXPECT_TRUE(ch.drain().empty());
}

// The page reads the batch with JSON.parse, never as script: the program's UTF-8 text goes in as
// it is, with nothing escaped that JSON itself does not escape.
TEST(PageChannel, EncodesJsonTextAsTheProgramWroteIt) {
  std::vector<PageMessage> batch = {
      {PageMessage::Reject, 3, {}, Json("Couldn't \u2028 x </script>")},
      {PageMessage::Event, 0, "meeting-updated", Json{{"title", "caf\xc3\xa9"}}},
  };
  JsonText answer;
  answer.raw("{\"t\":\"caf\xc3\xa9 \\u00e9\"}");
  batch.push_back({PageMessage::Resolve, 4, {}, {}, std::move(answer)});
  auto text = PageChannel::encode(batch);
  EXPECT_EQ(text,
            "[{\"kind\":\"reject\",\"id\":3,\"value\":\"Couldn't \u2028 x </script>\"},"
            "{\"kind\":\"event\",\"event\":\"meeting-updated\",\"payload\":{\"title\":\"caf\xc3\xa9\"}},"
            "{\"kind\":\"resolve\",\"id\":4,\"value\":{\"t\":\"caf\xc3\xa9 \\u00e9\"}}]");
  auto back = Json::parse(text);
  EXPECT_EQ(back[0]["kind"], "reject");
  EXPECT_EQ(back[0]["value"], "Couldn't \u2028 x </script>");
  EXPECT_EQ(back[1]["event"], "meeting-updated");
  EXPECT_EQ(back[1]["payload"]["title"], "caf\xc3\xa9");
}

TEST(PageChannel, TextAnswersAndPayloadsGoOutAsTheirTreesWould) {
  const Json value = Json::array({Json{{"t", "caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \x01 \u2028"}, {"n", 18446744073709551615u}}});
  PageChannel text_road, tree_road;
  text_road.emit_text("meeting-updated", to_text(value));
  tree_road.emit("meeting-updated", value);
  text_road.responder_for(9).resolve(to_text(value));
  tree_road.responder_for(9).resolve(value);
  text_road.responder_for(10).reject(Json("no"));
  tree_road.responder_for(10).reject(Json("no"));
  auto batch = text_road.drain();
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[1].text) << "the text went into the queue as it is";
  const std::string expected = PageChannel::encode(tree_road.drain());
  EXPECT_EQ(PageChannel::encode(batch), expected);
  std::string pieces;
  EXPECT_TRUE(PageChannel::encode_to(batch, [&](std::string_view piece) {
    pieces.append(piece);
    return true;
  }));
  EXPECT_EQ(pieces, expected);
  EXPECT_FALSE(PageChannel::encode_to(batch, [](std::string_view) { return false; }));
}

// The window's channel makes each message's text on the thread that queues it, so its main thread
// only hands texts on; what it holds is then that text alone.
TEST(PageChannel, EncodingOnPushLeavesEachMessageAsItsBatchOfOne) {
  PageChannel on_push({}, PageChannel::Encoding::OnPush), on_drain;
  for (PageChannel* ch : {&on_push, &on_drain}) {
    ch->emit("meeting-updated", Json{{"title", "caf\xc3\xa9"}});
    ch->responder_for(2).resolve(to_text(Json::array({Json{{"t", "x \u2028"}}})));
    ch->responder_for(3).reject(Json("no"));
  }
  auto pushed = on_push.drain(), drained = on_drain.drain();
  ASSERT_EQ(pushed.size(), 3u);
  ASSERT_EQ(drained.size(), 3u);
  for (size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(pushed[i].encoded, PageChannel::encode({drained[i]})) << i;
    EXPECT_TRUE(drained[i].encoded.empty()) << i;
    EXPECT_FALSE(pushed[i].text) << i;
    EXPECT_TRUE(pushed[i].value.is_null()) << i;
  }
  EXPECT_EQ(pushed[1].encoded, "[{\"kind\":\"resolve\",\"id\":2,\"value\":[{\"t\":\"x \u2028\"}]}]");
}

// A page loaded anew counts its call ids from 1 again: an answer to a call of the page before, late
// or still queued, must never settle the new page's call of the same id; events go on.
TEST(PageChannel, ANewPageGetsNoAnswerMeantForThePageBefore) {
  for (auto encoding : {PageChannel::Encoding::OnDrain, PageChannel::Encoding::OnPush}) {
    PageChannel ch({}, encoding);
    auto queued = ch.responder_for(1), late = ch.responder_for(2), late_text = ch.responder_for(3);
    queued.resolve(Json("listing of the page before"));
    ch.emit("meeting-updated", Json{{"id", "a"}});
    ch.new_page();
    late.reject(Json("refusal to the page before"));
    late_text.resolve(to_text(Json("answer to the page before")));
    ch.responder_for(2).resolve(Json("boot plan"));
    ch.emit("meeting-updated", Json{{"id", "b"}});
    auto batch = ch.drain();
    std::string texts;
    for (const auto& m : batch) texts += encoding == PageChannel::Encoding::OnPush ? m.encoded : PageChannel::encode({m});
    EXPECT_EQ(texts, R"([{"kind":"resolve","id":2,"value":"boot plan"}])"
                     R"([{"kind":"event","event":"meeting-updated","payload":{"id":"b"}}])");
  }
}

TEST(Responder, TextReachesAResponderWithoutATextRoadAsATree) {
  Json got;
  int answers = 0;
  Responder r([&](bool ok, Json v) {
    ++answers;
    EXPECT_TRUE(ok);
    got = std::move(v);
  });
  JsonText text;
  text.raw(R"({"a":[1,"x"]})");
  r.resolve(text);
  r.resolve(text);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(got, (Json{{"a", Json::array({1, "x"})}}));
}

TEST(Envelope, ReadsIdNameAndArguments) {
  auto e = parse_envelope(R"({"id":4,"cmd":"get_meeting","args":{"meetingId":"m"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 4u);
  EXPECT_EQ(e->cmd, "get_meeting");
  EXPECT_EQ(e->args["meetingId"], "m");
  EXPECT_FALSE(parse_envelope(R"({"cmd":"x"})"));
  EXPECT_FALSE(parse_envelope(R"({"id":-1,"cmd":"x"})"));
  EXPECT_FALSE(parse_envelope(R"({"id":1,"cmd":5})"));
  EXPECT_FALSE(parse_envelope("[1]"));
  EXPECT_FALSE(parse_envelope(R"({"id":1,"id":2,"cmd":"x"})"));
}

TEST(Envelope, RefusesArgumentsNestedBeyondTheBound) {
  const size_t depth = 200000;
  const std::string text = R"({"id":1,"cmd":"list_meetings","args":{"query":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}}";
  auto e = parse_envelope(text);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "unreadable command envelope: nested deeper than 256 levels at line 1 column 301");
}

TEST(ServeRequest, AnswersExactlyOnce) {
  PageChannel ch;
  InvokeHandler handler = [](Request& r) {
    if (r.name == "boom") throw std::runtime_error("went wrong");
    if (r.name == "silent") return true;
    if (r.name != "ok") return false;
    r.responder.resolve(Json(1));
    return true;
  };
  serve_request(handler, Request{"ok", Json::object(), ch.responder_for(1)});
  serve_request(handler, Request{"Ok", Json::object(), ch.responder_for(2)});
  serve_request(handler, Request{"boom", Json::object(), ch.responder_for(3)});
  serve_request(handler, Request{"silent", Json::object(), ch.responder_for(4)});
  auto batch = ch.drain();
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0].kind, PageMessage::Resolve);
  EXPECT_EQ(batch[1].kind, PageMessage::Reject);
  EXPECT_EQ(batch[1].value, "command Ok not found");
  EXPECT_EQ(batch[2].value, "went wrong");
  EXPECT_EQ(batch[3].kind, PageMessage::Reject);
}

TEST(ServeRequest, WorkerThreadsDoNotBlockEachOther) {
  PageChannel ch;
  std::atomic<bool> release{false};
  // Each worker's copy of the handler holds the token until its thread is done with it, so the test
  // ends only after the workers have left the channel: one may still be inside its push when the
  // test drains the answer.
  auto token = std::make_shared<int>(0);
  InvokeHandler handler = [&, token](Request& r) {
    if (r.name == "slow")
      while (!release) std::this_thread::yield();
    r.responder.resolve(Json(r.name));
    return true;
  };
  serve_request_on_worker(handler, Request{"slow", Json::object(), ch.responder_for(1)});
  serve_request_on_worker(handler, Request{"fast", Json::object(), ch.responder_for(2)});
  auto first = ch.wait_and_drain(std::chrono::seconds(5));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 2u);
  release = true;
  auto second = ch.wait_and_drain(std::chrono::seconds(5));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, 1u);
  handler = nullptr;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (token.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(token.use_count(), 1) << "a worker still holds its handler";
}

// The arrival step runs on the receiving thread, in the order the requests came, before each
// request's own thread starts; what it took stays with the request while it is served and goes
// with it however it ends: answered, thrown, or refused by the arrival step itself.
TEST(ServeRequest, WhatTheArrivalStepTookGoesWithTheRequest) {
  struct Counted : ArrivalHold {
    explicit Counted(std::atomic<int>& gone) : gone(gone) {}
    ~Counted() override { ++gone; }
    std::atomic<int>& gone;
  };
  std::atomic<int> gone{0};
  std::vector<std::string> arrived;
  const auto receiver = std::this_thread::get_id();
  ArrivalStep arrive = [&](Request& r) {
    EXPECT_EQ(std::this_thread::get_id(), receiver);
    arrived.push_back(r.name);
    r.held = std::make_shared<Counted>(gone);
    if (r.name == "refused") throw std::runtime_error("no room");
  };
  InvokeHandler handler = [&](Request& r) {
    EXPECT_NE(std::this_thread::get_id(), receiver);
    EXPECT_TRUE(dynamic_cast<Counted*>(r.held.get())) << r.name << " lost what its arrival took";
    if (r.name == "boom") throw std::runtime_error("went wrong");
    r.responder.resolve(Json(r.name));
    return true;
  };
  PageChannel ch;
  serve_request_on_worker(handler, Request{"ok", Json::object(), ch.responder_for(1)}, arrive);
  serve_request_on_worker(handler, Request{"boom", Json::object(), ch.responder_for(2)}, arrive);
  serve_request_on_worker(handler, Request{"refused", Json::object(), ch.responder_for(3)}, arrive);
  EXPECT_EQ(arrived, (std::vector<std::string>{"ok", "boom", "refused"}));

  std::map<uint64_t, PageMessage> answers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answers.size() < 3 && std::chrono::steady_clock::now() < until)
    for (auto& m : ch.wait_and_drain(std::chrono::milliseconds(100))) answers.emplace(m.id, std::move(m));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.at(1).kind, PageMessage::Resolve);
  EXPECT_EQ(answers.at(2).value, "went wrong");
  EXPECT_EQ(answers.at(3).value, "no room");
  // A worker lets its request go just after the answer.
  while (gone.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(gone.load(), 3);
}

}  // namespace
}  // namespace qv

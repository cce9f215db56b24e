/*
 * Tests Dispatcher, which keeps lists of functions per event, request and response code and runs
 * them when a message of that kind and code is handled. The cases check that functions run in
 * registration order on the caller's own ParameterTable and that the three kinds stay apart. They
 * also check that the OnAny hook runs once per message, before any function. Registering from
 * inside a handler or from another thread must neither deadlock nor lose a registration.
 */
#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orv::dispatch {
namespace {

using photon::PhotonValue;

TEST(Dispatcher, CallsEveryFunctionOfTheCodeInOrderWithTheSameTable) {
  Dispatcher d;
  std::vector<std::string> calls;
  // The first function writes into the table and the second reads it back, which works only if
  // both get the same table, in order.
  d.OnEvent(29, [&](ParameterTable& p) {
    calls.push_back("first");
    p.Set(1, PhotonValue(std::string("seen by the second")));
  });
  d.OnEvent(29, [&](ParameterTable& p) {
    calls.push_back("second");
    const auto* s = p.Get(1).Get<std::string>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, "seen by the second");
  });
  d.OnEvent(30, [&](ParameterTable&) { calls.push_back("other code"); });

  ParameterTable params;
  d.HandleEvent(29, params);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(params.Has(1)) << "the caller's table itself is handed on";
}

TEST(Dispatcher, FunctionRegisteredTwiceRunsTwice) {
  Dispatcher d;
  int n = 0;
  // Registrations are not deduplicated: the same function added twice runs twice.
  RequestFunc fn = [&](ParameterTable&) { ++n; };
  d.OnRequest(83, fn);
  d.OnRequest(83, fn);
  ParameterTable params;
  d.HandleRequest(83, params);
  EXPECT_EQ(n, 2);
}

TEST(Dispatcher, RequestsAndResponsesOfOneCodeAreIndependent) {
  Dispatcher d;
  std::vector<std::string> calls;
  d.OnRequest(83, [&](ParameterTable&) { calls.push_back("request"); });
  d.OnResponse(83, [&](std::int16_t rc, const std::string& msg, ParameterTable&) {
    calls.push_back("response " + std::to_string(rc) + " " + msg);
  });
  d.OnEvent(83, [&](ParameterTable&) { calls.push_back("event"); });

  ParameterTable params;
  // A request function and an event function share code 83, but only the response function gets
  // the response code and message.
  d.HandleResponse(83, -7, "busy", params);
  EXPECT_EQ(calls, (std::vector<std::string>{"response -7 busy"}));
  calls.clear();
  d.HandleRequest(83, params);
  EXPECT_EQ(calls, (std::vector<std::string>{"request"}));
}

TEST(Dispatcher, OnAnyRunsOncePerMessageAlsoForUnregisteredCodes) {
  Dispatcher d;
  int any = 0;
  int handled = 0;
  d.OnAny([&] { ++any; });
  d.OnEvent(6, [&](ParameterTable&) {
    EXPECT_EQ(any, 1) << "the hook runs before the registered functions";
    ++handled;
  });
  ParameterTable params;
  d.HandleEvent(6, params);
  // Code 700 has no functions, yet it still counts for OnAny, as do the request and the response;
  // any ends at 4 while handled stays 1.
  d.HandleEvent(700, params);
  d.HandleRequest(1, params);
  d.HandleResponse(2, 0, "", params);
  EXPECT_EQ(any, 4);
  EXPECT_EQ(handled, 1);
}

TEST(Dispatcher, WithoutAnythingRegisteredNothingHappens) {
  Dispatcher d;
  ParameterTable params;
  d.HandleEvent(1, params);
  d.HandleRequest(1, params);
  d.HandleResponse(1, 0, "", params);
  EXPECT_TRUE(params.empty());
}

TEST(Dispatcher, FunctionMayRegisterDuringDispatchAndJoinsFromTheNextMessage) {
  Dispatcher d;
  int late = 0;
  int early = 0;
  d.OnEvent(61, [&](ParameterTable&) {
    ++early;
    d.OnEvent(61, [&](ParameterTable&) { ++late; });  // must not deadlock
  });
  ParameterTable params;
  d.HandleEvent(61, params);
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0) << "not called for the message being dispatched";
  d.HandleEvent(61, params);
  EXPECT_EQ(early, 2);
  EXPECT_EQ(late, 1);
}

TEST(Dispatcher, RegistrationFromAnotherThreadWhileDispatching) {
  Dispatcher d;
  std::atomic<int> calls{0};
  d.OnEvent(7, [&](ParameterTable&) { calls.fetch_add(1); });
  std::atomic<int> extra{0};
  // This thread adds 200 functions for code 7 and 200 for codes 100 to 104 while the main thread
  // dispatches code 7. The first function must still run all 2000 times, and after the join one
  // more dispatch must call every one of the 200 added functions.
  std::jthread registrar([&] {
    for (int i = 0; i < 200; ++i) {
      d.OnEvent(static_cast<EventCode>(100 + i % 5), [](ParameterTable&) {});
      d.OnEvent(7, [&](ParameterTable&) { extra.fetch_add(1); });  // grows the list being dispatched
    }
  });
  ParameterTable params;
  for (int i = 0; i < 2000; ++i) d.HandleEvent(7, params);
  registrar.join();
  EXPECT_EQ(calls.load(), 2000);
  ParameterTable last;
  const int before = extra.load();
  d.HandleEvent(7, last);
  EXPECT_EQ(extra.load() - before, 200) << "every registration from the other thread is kept";
}

}  // namespace
}  // namespace orv::dispatch

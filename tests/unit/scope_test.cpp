// The cancellation scope on an io_context of the test's own: what its deadline, cancel, registrations
// and children do, traced in the order things happen. A trace entry names the action and the state
// its scope showed then: c (canceled) and e (expired), each 0 or 1.

#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/conn/scope.h"

namespace http {
namespace {

using namespace std::chrono_literals;

std::string state(const Scope& s) {
  return std::string("c") + (s.canceled() ? "1" : "0") + "e" + (s.expired() ? "1" : "0");
}

// note: an action that adds `name` and the state of `s` to the trace.
std::function<void()> note(std::string& trace, const char* name, const Scope& s) {
  return [&trace, name, &s] { trace += std::string(name) + "(" + state(s) + ") "; };
}

TEST(CancelScope, Behaviours) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&, std::string&)> run;
    std::string want;
  } cases[] = {
      {"the deadline sets expired before the expire action and the cancel actions run",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor(), Clock::now() + 1ms);
         s.on_expire(note(t, "expire", s));
         auto a = s.on_cancel(note(t, "a", s));
         io.run();
         t += "end(" + state(s) + ")";
       },
       "expire(c0e1) a(c1e1) end(c1e1)"},
      {"cancel runs every action once; a second cancel does nothing",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor());
         auto a = s.on_cancel(note(t, "a", s));
         auto b = s.on_cancel(note(t, "b", s));
         auto c = s.on_cancel(note(t, "c", s));
         s.cancel();
         s.cancel();
         t += "end(" + state(s) + ")";
       },
       "a(c1e0) b(c1e0) c(c1e0) end(c1e0)"},
      {"a dropped registration does not run",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor());
         auto a = s.on_cancel(note(t, "a", s));
         { auto gone = s.on_cancel(note(t, "gone", s)); }
         auto reset = s.on_cancel(note(t, "reset", s));
         reset.reset();
         s.cancel();
       },
       "a(c1e0) "},
      {"actions that drop registrations while the scope cancels: each still runs once",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor());
         Scope::Registration a, b;
         a = s.on_cancel([&] {
           t += "a ";
           a.reset();
           b.reset();
         });
         b = s.on_cancel([&] {
           t += "b ";
           b.reset();
         });
         s.cancel();
       },
       "a b "},
      {"a child is cancelled with its parent",
       [](asio::io_context& io, std::string& t) {
         Scope parent(io.get_executor());
         Scope child(parent, Clock::time_point::max());
         auto p = parent.on_cancel(note(t, "parent", parent));
         auto c = child.on_cancel(note(t, "child", child));
         parent.cancel();
       },
       "child(c1e0) parent(c1e0) "},
      {"cancelling the child leaves the parent alone",
       [](asio::io_context& io, std::string& t) {
         Scope parent(io.get_executor());
         Scope child(parent, Clock::time_point::max());
         auto p = parent.on_cancel(note(t, "parent", parent));
         auto c = child.on_cancel(note(t, "child", child));
         child.cancel();
         t += "then(" + state(parent) + ") ";
         parent.cancel();
       },
       "child(c1e0) then(c0e0) parent(c1e0) "},
      {"the child's own deadline ends the child only",
       [](asio::io_context& io, std::string& t) {
         Scope parent(io.get_executor());
         Scope child(parent, Clock::now() + 1ms);
         auto p = parent.on_cancel(note(t, "parent", parent));
         auto c = child.on_cancel(note(t, "child", child));
         io.run();
         t += "parent(" + state(parent) + ")";
       },
       "child(c1e1) parent(c0e0)"},
      {"a child made inside a cancelled parent starts cancelled",
       [](asio::io_context& io, std::string& t) {
         Scope parent(io.get_executor());
         parent.cancel();
         Scope child(parent, Clock::time_point::max());
         t += "child(" + state(child) + ")";
       },
       "child(c1e0)"},
      {"a child that is gone when the parent cancels is forgotten",
       [](asio::io_context& io, std::string& t) {
         Scope parent(io.get_executor());
         auto p = parent.on_cancel(note(t, "parent", parent));
         {
           Scope child(parent, Clock::time_point::max());
           auto c = child.on_cancel(note(t, "child", child));
         }
         parent.cancel();
       },
       "parent(c1e0) "},
      {"disarm stops the deadline; cancel still acts",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor(), Clock::now() - 1ms);  // due as soon as the context runs
         s.on_expire(note(t, "expire", s));
         auto a = s.on_cancel(note(t, "a", s));
         s.disarm();
         io.run();
         t += "ran(" + state(s) + ") ";
         s.cancel();
       },
       "ran(c0e0) a(c1e0) "},
      {"registering on a cancelled scope runs the action at once",
       [](asio::io_context& io, std::string& t) {
         Scope s(io.get_executor());
         s.cancel();
         auto a = s.on_cancel(note(t, "a", s));
         t += "registered";
       },
       "a(c1e0) registered"},
      {"a scope left before its deadline runs nothing",
       [](asio::io_context& io, std::string& t) {
         {
           Scope s(io.get_executor(), Clock::now() - 1ms);
           s.on_expire([&t] { t += "expire "; });
           auto a = s.on_cancel([&t] { t += "a "; });
         }
         io.run();
         t += "ran";
       },
       "ran"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    std::string trace;
    c.run(io, trace);
    EXPECT_EQ(trace, c.want) << c.name;
  }
}

}  // namespace
}  // namespace http

// This node's part in a board of several nodes sharing one broker (Redis):
// its claim on its name, the room's lines through one Stream read back in
// the broker's order (duplicates dropped by node, epoch and sequence), who is
// on line on every node, refusals shared, and what callers are told while
// the broker is out of reach and when it is back.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/core/error.h"
#include "board/net/cluster_link.h"
#include "board/net/server.h"
#include "board/net/service.h"

namespace board {

struct ClusterOptions {
  BrokerAddress broker;
  std::string node;  // unique among the nodes
};

// The timings every node keeps.
inline constexpr std::chrono::milliseconds cluster_beat{1000};
// Two beats without an answer and the broker is out of reach.
inline constexpr std::chrono::milliseconds cluster_patience{2 * cluster_beat};
// A node's claim and its callers live this long past its last beat.
inline constexpr std::chrono::milliseconds cluster_expiry{3 * cluster_beat};
// Out of reach, a new attempt to link this often.
inline constexpr std::chrono::milliseconds cluster_retry{500};
// A line not delivered by then is reported to its typist instead.
inline constexpr std::chrono::seconds cluster_give_up{5};

class Cluster final : public Relay {
 public:
  // What a node's hash says of one of its callers.
  struct Described {
    std::string way, terminal, room;
    int64_t logged_on_ms = 0, typed_ms = 0;  // by the broker's clock
  };

  // Links this node to the broker, waiting a few seconds for it at start: a
  // name another live node holds is an error; a broker out of reach is not
  // (the node serves its own callers until it is back).
  static Result<std::unique_ptr<Cluster>> start(Server& server, ClusterOptions options);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool publish(Kind kind, int connection, std::string_view caller, std::string_view room,
               std::string_view shown) override;
  bool refused(std::string_view address) const override;
  void refuse(std::string_view address, std::chrono::seconds how_long) override;
  bool on_line_elsewhere(std::string_view name) const override;
  std::vector<CallerOnLine> elsewhere() const override;
  const std::string& node() const override { return options_.node; }
  bool to_caller_elsewhere(Kind kind, int connection, std::string_view name,
                           std::string_view shown) override;
  bool show_recent(int connection, std::string_view room, size_t lines) override;

 private:
  using Clock = std::chrono::steady_clock;
  Cluster(Server& server, ClusterOptions options);

  // A line of this node's, until it has come back from its room's Stream
  // (a private line or a kick for a caller of another node: until the
  // broker took it).
  struct Own {
    Kind kind;
    int connection;  // whose it is (0: the node's own)
    std::string caller, room, shown;
    Clock::time_point at;
    std::string to{}, to_node{};  // whom a private line or kick is for, and their node
    bool shown_here = false;      // shown to this node's callers already
    bool resent = false;
    bool taken = false;  // the broker answered its XADD: delivered, whatever comes
  };

  static void on_timer(uv_timer_t* timer);
  void tick(Clock::time_point now);
  void connect();
  void commands_up();
  void reads_up();
  void lost(const std::string& why);
  void link_up();
  void beat();
  void beat_answered(const BrokerReply& reply);
  void read_more();
  void entries(const BrokerReply& reply);
  void entry(const std::string& stream, const std::string& id,
             const std::vector<BrokerReply>& fields);
  void send(uint64_t seq, const Own& own);
  // Whether an entry of a node's run is new to this node, and not one sent
  // again after an answer was lost (a node's entries come in the order of
  // their sequence numbers, each Stream apart).
  bool first_time(const std::string& stream, const std::string& node, const std::string& epoch,
                  uint64_t seq);
  void send_refusal(const std::string& address, int64_t until_ms);
  // An entry of this node's own Stream: a private line or a kick for one of
  // its callers, from another node.
  void for_caller(const std::string& kind, const std::string& name, const std::string& shown);
  // A page of a room's Stream, newest first, from before (an ID, "(ID" past
  // it), its lines gathered into found until it holds lines of them.
  struct Recent {
    int connection;
    std::string room, stream;
    size_t lines;
    // Newest first, each with its node, run and sequence number: a line in
    // the Stream twice (sent again after an answer was lost) is shown once,
    // where it came first.
    std::vector<std::pair<std::string, std::string>> found;  // key, shown
    int pages = 0;
    bool fresh = false;  // the room was not read here yet
  };
  void recent_page(const std::shared_ptr<Recent>& recent, const std::string& before);
  // A line of this node's kept until delivered, and sent now when linked
  // (which it tells).
  bool add_own(Own own);
  // The room's Stream, read from about now on if it was not read yet.
  const std::string& stream_of(std::string_view room);
  // An ID of the broker's from a beat ago, by this machine's clock.
  std::string about_now() const;
  void show_here(const Own& own);
  void give_up_old(Clock::time_point now, bool relinking);
  void tell_all(std::string_view text) { service_.show_everyone(text); }

  Server& server_;
  Service& service_;
  ClusterOptions options_;
  std::string epoch_;        // this run of the node
  std::string inbox_;        // the Stream of what other nodes send this node's callers
  bool passing_on_ = false;  // a kick from another node is being done here

  std::unique_ptr<BrokerConnection> commands_, reads_;
  uv_timer_t* timer_ = nullptr;  // freed once its close is done
  bool handshaken_ = false;      // the commands connection's start is done
  bool reading_ = false;         // a blocking read under way
  bool losing_ = false;
  bool linked_ = false;  // both connections up, the Streams read
  bool ever_linked_ = false;
  bool told_out_ = false;     // the callers know the others are out of reach
  std::string claim_error_;   // the node's name held by another live node
  std::string last_failure_;  // why the link, or the last attempt at it, ended
  Clock::time_point next_attempt_{}, next_beat_{}, last_heard_{};
  std::string generation_;  // the broker's data, as first seen
  // Where each Stream is read from next.
  std::map<std::string, std::string> read_from_;
  // Rooms whose last lines were asked for before they were read here, and
  // where each room's reading began that way.
  std::set<std::string> unread_;
  std::map<std::string, std::string> first_read_;
  // The highest sequence shown of each node's run, per Stream.
  std::map<std::string, uint64_t> shown_up_to_;
  uint64_t sequence_ = 0;
  int64_t broker_ahead_ms_ = 0;  // the broker's clock less this machine's, as of the last beat
  std::map<uint64_t, Own> own_;
  std::vector<std::pair<std::string, int64_t>> refusals_unsent_;  // address, until (ms)
  std::unordered_map<std::string, std::chrono::system_clock::time_point> refused_;
  // This node's callers as the broker was last told of them; the next beat
  // tells them all (after the link was lost, the broker may hold anything).
  std::map<std::string, Described> told_;
  bool beat_full_ = true;
  // The callers of each other node alive, as of the version of its list.
  struct Other {
    std::string name, node;
    Described about;
  };
  struct Others {
    std::string version;
    std::map<std::string, Other> callers;  // by name
  };
  std::map<std::string, Others> others_;
  const Other* other_named(std::string_view name) const;
};

}  // namespace board

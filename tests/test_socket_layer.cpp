// The socket layer over loopback connections, with the layer's own listening side as the peer.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zel_net.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Elapsed seconds on the steady clock as a double, so a test can bound a wait from below by its
// time-out and from above by a ceiling without wall-clock jumps.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A socket record that is closed when it goes out of scope.
class OwnedSocket {
 public:
  // Starts every record in the layer's reset state, so a default OwnedSocket serves as the
  // never-opened socket whose operations the tests expect to be refused.
  OwnedSocket() { zel_net_reset_socket(&record_); }
  // Also runs on records a test has already closed, or whose descriptor DescriptorSwap or
  // RecordUnrelatedFailure set to -1, so it then closes an already closed record.
  ~OwnedSocket() { zel_net_close_socket(&record_); }
  // Not copyable: two copies would hold the same descriptor and each destructor would close it.
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  // Points into this object; sets and the layer keep the pointer, so the OwnedSocket must outlive
  // any set that holds it.
  zel_net_socket_t* get() { return &record_; }
  zel_net_socket_t* operator->() { return &record_; }

 private:
  zel_net_socket_t record_;
};

// The open calls take the service as a string; after binding to "0" the system chose the port, and
// this reads it back in decimal.
std::string PortOf(zel_net_socket_t* listening) {
  return std::to_string(zel_net_get_local_port(listening));
}

// A loopback connection: `client` connected to `listener`, `server` its accepted end.
struct Connection {
  // Members are destroyed in reverse order, so the accepted and client ends close before the
  // listener.
  OwnedSocket listener;
  OwnedSocket client;
  OwnedSocket server;
};

// Port "0" gives a free port each time. The client's connect completes against the listening
// queue, so the accept finds it pending and does not block. A failed ASSERT only returns from this
// function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void Open(Connection& link) {
  ASSERT_EQ(0, zel_net_open_listening_socket(link.listener.get(), "127.0.0.1", "0"))
      << zel_net_get_last_error();
  ASSERT_EQ(
      0, zel_net_open_socket(link.client.get(), "127.0.0.1", PortOf(link.listener.get()).c_str()))
      << zel_net_get_last_error();
  ASSERT_EQ(0, zel_net_accept_socket(link.listener.get(), link.server.get()))
      << zel_net_get_last_error();
}

// The set lives on the stack and is gone on return; what remains is the result (the number of
// readable descriptors, 0 on time-out, -1 on a failed wait, as the tests expect) and the socket's
// is_ready mark.
int WaitOn(zel_net_socket_t* waited, float timeout) {
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  zel_net_add_socket_to_set(waited, &set);
  return zel_net_check_socket_set(&set, timeout);
}

// The layer takes an int length; the largest send here is 4 MiB. Returns 0 once every byte went
// out and -1 on failure.
int SendBytes(zel_net_socket_t* sender, const Bytes& bytes) {
  return zel_net_send(sender, bytes.data(), static_cast<int>(bytes.size()));
}

// Any failure whose text differs from the ones a test expects, to see that a text stays.
void RecordUnrelatedFailure() {
  // Descriptor 1234 makes the record look open, so the removal gets past the closed-socket check
  // and fails as not found in the empty set.
  OwnedSocket absent;
  absent->descriptor = 1234;
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  zel_net_remove_socket_from_set(absent.get(), &set);
  // Set back to -1 before the destructor, so it does not close descriptor 1234, which may belong
  // to something else in the process.
  absent->descriptor = -1;
  ASSERT_STREQ("Socket not found in set", zel_net_get_last_error());
}

class SocketLayerTest : public ::testing::Test {
 protected:
  // A fatal failure inside Open aborts SetUp through this wrapper, and the test body is then
  // skipped.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(link)); }
  Connection link;
};

// ---------------------------------------------------------------------------------------------
// Opening

TEST(SocketOpen, FailuresLeaveTheSocketResetAndAnEarlierDescriptorOpen) {
  // Stays open for the whole test, so its port is taken when the last case tries to bind to it.
  OwnedSocket occupied;
  ASSERT_EQ(0, zel_net_open_listening_socket(occupied.get(), "127.0.0.1", "0"));
  const std::string busy_port = PortOf(occupied.get());
  std::string free_port;
  {
    // Closed at the end of this block, so its port has no listener and a connect to it is refused.
    OwnedSocket gone;
    ASSERT_EQ(0, zel_net_open_listening_socket(gone.get(), "127.0.0.1", "0"));
    free_port = PortOf(gone.get());
  }

  struct Case {
    bool listen;
    const char* host;
    std::string service;
    const char* text;
  };
  // Each case takes one failure path of an open call and names the last-error text it must leave.
  const Case cases[] = {
      {false, "127.0.0.1", "no-such-service", "Cannot resolve hostname"},
      {false, "127.0.0.1", free_port, "Cannot connect to host"},
      {true, nullptr, "no-such-service", "Cannot resolve hostname"},
      {true, "127.0.0.1", busy_port, "Could not bind to port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " for service " + c.service);
    // A real open descriptor in the record shows whether a failed open closes what the record
    // held; the other fields get values a reset would change.
    int pipe_ends[2];
    ASSERT_EQ(0, pipe(pipe_ends));
    zel_net_socket_t record;
    record.descriptor = pipe_ends[0];
    record.is_ready = 1;
    record.is_listening = 1;
    record.buffered = 5;
    record.packet_size = 7;

    // Both entry points must treat the filled record the same way: overwrite its fields without
    // closing its descriptor.
    const int result = c.listen ? zel_net_open_listening_socket(&record, c.host, c.service.c_str())
                                : zel_net_open_socket(&record, c.host, c.service.c_str());
    EXPECT_EQ(-1, result);
    EXPECT_STREQ(c.text, zel_net_get_last_error());
    EXPECT_EQ(-1, record.descriptor);
    EXPECT_EQ(0, record.is_ready);
    EXPECT_EQ(0, record.is_listening);
    EXPECT_EQ(0, record.buffered);
    // Reset to -1, not 0, as in the packet tests, where -1 means no header has been read.
    EXPECT_EQ(-1, record.packet_size);
    // F_GETFD returns -1 only for a descriptor that is not open.
    EXPECT_NE(-1, fcntl(pipe_ends[0], F_GETFD)) << "the earlier descriptor was closed";
    // The record no longer names the pipe end, so the test closes both ends itself.
    close(pipe_ends[0]);
    close(pipe_ends[1]);
  }
}

TEST(SocketOpen, ListeningWithoutDescriptorsLeftFailsToCreateTheSocket) {
  // EXPECT_EXIT runs the body in a child process, so the lowered limit never reaches other tests.
  // dup(2) returns the lowest free descriptor; a soft limit equal to that number leaves the socket
  // call no descriptor to use. The '|' ends the printed text so the pattern matches it whole;
  // _exit skips exit handlers, and unbuffered stderr already holds the text. Exit code 0 only when
  // the failed open left the descriptor at -1.
  EXPECT_EXIT(
      {
        const int lowest_free = dup(2);
        close(lowest_free);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        zel_net_socket_t record;
        const int result = zel_net_open_listening_socket(&record, nullptr, "0");
        fprintf(stderr, "%d %s|", result, zel_net_get_last_error());
        _exit(record.descriptor == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^-1 Could not create socket\\|$");
}

TEST(SocketOpen, ListeningBindsTheGivenHostOrEveryAddress) {
  struct Case {
    const char* host;
    in_addr_t bound;
  };
  // A null host must bind every address (INADDR_ANY); a given host binds only that address.
  for (const Case& c : {Case{nullptr, INADDR_ANY}, Case{"127.0.0.1", INADDR_LOOPBACK}}) {
    SCOPED_TRACE(c.host == nullptr ? "null host" : c.host);
    OwnedSocket listener;
    // A null host through the general entry point, a given one through the loopback one.
    const int opened = c.host == nullptr
                           ? zel_net_open_socket(listener.get(), nullptr, "0")
                           : zel_net_open_listening_socket(listener.get(), c.host, "0");
    ASSERT_EQ(0, opened) << zel_net_get_last_error();
    // The general open call with a null host opens a listener instead of connecting.
    EXPECT_EQ(1, listener->is_listening);
    EXPECT_EQ(1, zel_net_is_socket_valid(listener.get()));

    sockaddr_in address;
    socklen_t length = sizeof address;
    // getsockname asks the system directly, so the check does not rest on the layer's own report.
    ASSERT_EQ(0, getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&address), &length));
    // INADDR_ANY and INADDR_LOOPBACK are host-order constants, while s_addr is in network order.
    EXPECT_EQ(htonl(c.bound), address.sin_addr.s_addr);
    EXPECT_EQ(ntohs(address.sin_port), zel_net_get_local_port(listener.get()));
    EXPECT_GT(zel_net_get_local_port(listener.get()), 0);

    OwnedSocket client, server;
    // A connect and accept through the reported port shows the listener really listens there.
    ASSERT_EQ(0, zel_net_open_socket(client.get(), "127.0.0.1", PortOf(listener.get()).c_str()));
    EXPECT_EQ(0, client->is_listening);
    EXPECT_EQ(0, zel_net_accept_socket(listener.get(), server.get()));
  }
  // Never opened: the port query gives -1 and the record is not valid.
  OwnedSocket closed;
  EXPECT_EQ(-1, zel_net_get_local_port(closed.get()));
  EXPECT_EQ(0, zel_net_is_socket_valid(closed.get()));
}

// ---------------------------------------------------------------------------------------------
// Accepting, sending, receiving

TEST_F(SocketLayerTest, AcceptRefusesClosedAndClientSocketsAndReportsAFailedAccept) {
  OwnedSocket closed, accepted;
  // Accept on a reset record and on a connected client end are refused, each with its own text.
  EXPECT_EQ(-1, zel_net_accept_socket(closed.get(), accepted.get()));
  EXPECT_STREQ("Cannot accept on closed socket", zel_net_get_last_error());
  EXPECT_EQ(-1, zel_net_accept_socket(link.client.get(), accepted.get()));
  EXPECT_STREQ("Cannot accept on client socket", zel_net_get_last_error());

  // Nothing is pending on a non-blocking listener, so accept() itself fails.
  const int flags = fcntl(link.listener->descriptor, F_GETFL);
  // Non-blocking makes accept() fail at once with nothing pending instead of hanging the test; the
  // old flags come back afterwards.
  ASSERT_EQ(0, fcntl(link.listener->descriptor, F_SETFL, flags | O_NONBLOCK));
  EXPECT_EQ(-1, zel_net_accept_socket(link.listener.get(), accepted.get()));
  EXPECT_STREQ("Accept failed", zel_net_get_last_error());
  // A failed accept leaves the target record without a descriptor.
  EXPECT_EQ(-1, accepted->descriptor);
  ASSERT_EQ(0, fcntl(link.listener->descriptor, F_SETFL, flags));
}

TEST_F(SocketLayerTest, AcceptClearsTheFlagsOfBothSockets) {
  OwnedSocket second_client, accepted;
  // The second client waits in the listener's queue, so the accept below has a connection to take.
  ASSERT_EQ(0, zel_net_open_socket(second_client.get(), "127.0.0.1",
                                   PortOf(link.listener.get()).c_str()));
  // Marks set beforehand show that the accept clears them, not merely leaves them unset.
  link.listener->is_ready = 1;
  accepted->is_ready = 1;
  accepted->is_listening = 1;
  ASSERT_EQ(0, zel_net_accept_socket(link.listener.get(), accepted.get()));
  EXPECT_EQ(0, link.listener->is_ready);
  // The listener keeps its listening flag; only its readable mark is cleared.
  EXPECT_EQ(1, link.listener->is_listening);
  EXPECT_EQ(0, accepted->is_ready);
  EXPECT_EQ(0, accepted->is_listening);
  EXPECT_NE(-1, accepted->descriptor);
}

TEST_F(SocketLayerTest, SendAndReceiveRefuseClosedAndListeningSockets) {
  OwnedSocket closed;
  struct Case {
    bool send;
    zel_net_socket_t* target;
    const char* text;
  };
  // Closed and listening records are refused by both send and receive, with texts that name the
  // direction.
  const Case cases[] = {
      {true, closed.get(), "Cannot send on closed socket"},
      {true, link.listener.get(), "Cannot send on server socket"},
      {false, closed.get(), "Cannot receive on closed socket"},
      {false, link.listener.get(), "Cannot receive on server socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char byte = 'x';
    // A refused call returns -1 whichever direction it was.
    EXPECT_EQ(-1, c.send ? zel_net_send(c.target, &byte, 1) : zel_net_recv(c.target, &byte, 1));
    EXPECT_STREQ(c.text, zel_net_get_last_error());
  }
}

TEST_F(SocketLayerTest, BytesTravelBothWays) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(0, SendBytes(link.client.get(), hello));
  Bytes received(16);
  // Room for 16 but only 5 bytes sent, so the receive returns what is there instead of waiting for
  // the full count.
  ASSERT_EQ(5, zel_net_recv(link.server.get(), received.data(), 16));
  received.resize(5);
  EXPECT_EQ(hello, received);

  // 0x00 and 0xFF show that bytes pass unchanged, zero bytes included.
  ASSERT_EQ(0, SendBytes(link.server.get(), {0x00, 0xFF}));
  unsigned char back[2] = {};
  ASSERT_EQ(2, zel_net_recv(link.client.get(), back, 2));
  EXPECT_EQ(0x00, back[0]);
  EXPECT_EQ(0xFF, back[1]);
}

TEST_F(SocketLayerTest, ReceiveAfterAnOrderlyCloseReturnsZeroAndKeepsTheLastError) {
  // Closing the client end gives the server end an orderly end of stream.
  zel_net_close_socket(link.client.get());
  // End of stream counts as readable, so the wait returns 1.
  ASSERT_EQ(1, WaitOn(link.server.get(), 5.0f));
  // Sets an unrelated text first, so the check below can tell whether the zero-byte receive wrote
  // over it.
  ASSERT_NO_FATAL_FAILURE(RecordUnrelatedFailure());
  char byte;
  // An orderly close is no failure: the receive returns 0 and leaves the last error as it was.
  EXPECT_EQ(0, zel_net_recv(link.server.get(), &byte, 1));
  EXPECT_STREQ("Socket not found in set", zel_net_get_last_error());
}

TEST_F(SocketLayerTest, AResetConnectionIsReadableAndTheReceiveFails) {
  // Linger on with a time of 0 makes close send a reset instead of an orderly end.
  const linger abort_on_close = {1, 0};
  ASSERT_EQ(0, setsockopt(link.client->descriptor, SOL_SOCKET, SO_LINGER, &abort_on_close,
                          sizeof abort_on_close));
  zel_net_close_socket(link.client.get());
  // A reset also makes the socket readable, and the wait marks it.
  ASSERT_EQ(1, WaitOn(link.server.get(), 5.0f));
  EXPECT_EQ(1, link.server->is_ready);
  char byte;
  // Reading after a reset fails, unlike the 0 an orderly close gives.
  EXPECT_EQ(-1, zel_net_recv(link.server.get(), &byte, 1));
  EXPECT_STREQ("Cannot receive data", zel_net_get_last_error());
}

TEST_F(SocketLayerTest, SendToAClosedPeerFailsWithoutABrokenPipeSignal) {
  // The default action of the signal ends the process, which fails the whole test program.
  struct sigaction default_action = {}, previous;
  // Installs the default on purpose: reaching the assertions at all shows that the layer's send
  // raised no SIGPIPE.
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &default_action, &previous));

  // Only the server end closes; the client end stays open and keeps sending to it.
  zel_net_close_socket(link.server.get());
  // The first bytes may still go out; the peer's reset makes a later send fail.
  int result = 0;
  // Up to 200 tries 5 ms apart gives the reset about a second to arrive.
  for (int attempt = 0; attempt < 200 && result == 0; ++attempt) {
    result = SendBytes(link.client.get(), {'x'});
    if (result == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(-1, result);
  EXPECT_STREQ("Cannot send data", zel_net_get_last_error());
  // Restores whatever action the test program had before.
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SocketLastError, IsKeptPerThread) {
  ASSERT_NO_FATAL_FAILURE(RecordUnrelatedFailure());
  std::string other_before, other_after;
  // A new thread starts with an empty last-error text, whatever the main thread recorded.
  std::thread other([&] {
    other_before = zel_net_get_last_error();
    OwnedSocket closed;
    char byte = 'x';
    // This failure sets only that thread's text; the main thread's text stays as it was.
    zel_net_send(closed.get(), &byte, 1);
    other_after = zel_net_get_last_error();
  });
  other.join();
  EXPECT_EQ("", other_before);
  EXPECT_EQ("Cannot send on closed socket", other_after);
  EXPECT_STREQ("Socket not found in set", zel_net_get_last_error());

  // The setter stores a given text; a null pointer stores an empty one.
  zel_net_set_last_error("Connection closed by peer");
  EXPECT_STREQ("Connection closed by peer", zel_net_get_last_error());
  zel_net_set_last_error(nullptr);
  EXPECT_STREQ("", zel_net_get_last_error());
}

// ---------------------------------------------------------------------------------------------
// Sets

TEST(SocketSet, HoldsThirtyTwoEntriesAndASocketTwiceTakesTwoSlots) {
  OwnedSocket listener, other;
  ASSERT_EQ(0, zel_net_open_listening_socket(listener.get(), "127.0.0.1", "0"));
  ASSERT_EQ(0, zel_net_open_listening_socket(other.get(), "127.0.0.1", "0"));
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  // ZEL_NET_SET_SIZE adds of one socket fill every slot: a socket already present takes another
  // slot instead of being merged.
  for (int i = 0; i < ZEL_NET_SET_SIZE; ++i)
    ASSERT_EQ(0, zel_net_add_socket_to_set(listener.get(), &set));
  for (zel_net_socket_t* slot : set.slots) EXPECT_EQ(listener.get(), slot);

  // Once full, any further add fails.
  EXPECT_EQ(-1, zel_net_add_socket_to_set(other.get(), &set));
  EXPECT_STREQ("Socket set is full", zel_net_get_last_error());

  // Removal clears only the first slot holding the socket; its other copies stay.
  ASSERT_EQ(0, zel_net_remove_socket_from_set(listener.get(), &set));
  EXPECT_EQ(nullptr, set.slots[0]);
  EXPECT_EQ(listener.get(), set.slots[1]);
  // An add takes the first free slot, here the one just cleared.
  ASSERT_EQ(0, zel_net_add_socket_to_set(other.get(), &set));
  EXPECT_EQ(other.get(), set.slots[0]);
}

TEST(SocketSet, RefusesClosedSocketsAndReportsAMissingOne) {
  OwnedSocket listener, absent;
  ASSERT_EQ(0, zel_net_open_listening_socket(listener.get(), "127.0.0.1", "0"));
  ASSERT_EQ(0, zel_net_open_listening_socket(absent.get(), "127.0.0.1", "0"));
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  ASSERT_EQ(0, zel_net_add_socket_to_set(listener.get(), &set));

  EXPECT_EQ(-1, zel_net_remove_socket_from_set(absent.get(), &set));
  EXPECT_STREQ("Socket not found in set", zel_net_get_last_error());

  // Closed while still in the set: the slot keeps its pointer, and both removal and adding refuse
  // the closed record.
  zel_net_close_socket(listener.get());
  EXPECT_EQ(-1, zel_net_remove_socket_from_set(listener.get(), &set));
  EXPECT_STREQ("Cannot remove closed socket from set", zel_net_get_last_error());
  EXPECT_EQ(listener.get(), set.slots[0]);
  EXPECT_EQ(-1, zel_net_add_socket_to_set(listener.get(), &set));
  EXPECT_STREQ("Cannot add closed socket to set", zel_net_get_last_error());
}

// ---------------------------------------------------------------------------------------------
// Waiting

TEST(SocketWait, ASetWithoutOpenSocketsReturnsAtOnce) {
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  OwnedSocket closed_later;
  ASSERT_EQ(0, zel_net_open_listening_socket(closed_later.get(), "127.0.0.1", "0"));
  // One start time covers all three waits, so the 5 s ceiling shows none of them waited its 30 s.
  const Clock::time_point start = Clock::now();
  // An empty set returns 0 at once; even a NaN time-out is not refused when there is nothing to
  // wait on.
  EXPECT_EQ(0, zel_net_check_socket_set(&set, 30.0f));
  EXPECT_EQ(0, zel_net_check_socket_set(&set, std::numeric_limits<float>::quiet_NaN()));
  ASSERT_EQ(0, zel_net_add_socket_to_set(closed_later.get(), &set));
  // The slot still holds the pointer, but a closed socket is not waited on, so the set counts as
  // empty.
  zel_net_close_socket(closed_later.get());
  EXPECT_EQ(0, zel_net_check_socket_set(&set, 30.0f));
  EXPECT_LT(SecondsSince(start), 5.0);
}

TEST_F(SocketLayerTest, AReadableSocketIsMarkedAndTheReceiveClearsTheMark) {
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  ASSERT_EQ(0, zel_net_add_socket_to_set(link.server.get(), &set));
  ASSERT_EQ(0, zel_net_add_socket_to_set(link.client.get(), &set));

  const Clock::time_point start = Clock::now();
  // A time-out of 0 only looks; with nothing sent it finds no readable socket.
  EXPECT_EQ(0, zel_net_check_socket_set(&set, 0.0f));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(0, link.server->is_ready);

  // Set by hand on the client end, which gets no data; the wait must leave this mark alone.
  link.client->is_ready = 1;  // not readable: the wait leaves its mark alone
  ASSERT_EQ(0, SendBytes(link.client.get(), {'a', 'b'}));
  // Only the server end has data, so one socket is counted.
  ASSERT_EQ(1, zel_net_check_socket_set(&set, 5.0f));
  EXPECT_EQ(1, link.server->is_ready);
  EXPECT_EQ(1, link.client->is_ready);

  char received[4];
  // Both bytes fit in the 4-byte buffer, and the receive clears the mark the wait set.
  EXPECT_EQ(2, zel_net_recv(link.server.get(), received, sizeof received));
  EXPECT_EQ(0, link.server->is_ready);
}

TEST_F(SocketLayerTest, CountsEachReadableDescriptorOnce) {
  Connection second;
  ASSERT_NO_FATAL_FAILURE(Open(second));
  zel_net_set_t set;
  zel_net_init_socket_set(&set);
  ASSERT_EQ(0, zel_net_add_socket_to_set(link.server.get(), &set));
  // The same socket in two slots is still one readable descriptor, so the count is 2, not 3.
  ASSERT_EQ(0, zel_net_add_socket_to_set(link.server.get(), &set));
  ASSERT_EQ(0, zel_net_add_socket_to_set(second.server.get(), &set));
  ASSERT_EQ(0, SendBytes(link.client.get(), {'1'}));
  ASSERT_EQ(0, SendBytes(second.client.get(), {'2'}));

  // Both bytes are on loopback before the sends return.
  EXPECT_EQ(2, zel_net_check_socket_set(&set, 5.0f));
  EXPECT_EQ(1, link.server->is_ready);
  EXPECT_EQ(1, second.server->is_ready);
}

TEST_F(SocketLayerTest, APositiveTimeOutWaitsAtLeastItsLength) {
  // 0.0004 s is below a millisecond, so a wait that rounded to whole milliseconds would return at
  // once.
  for (const float timeout : {0.25f, 0.0004f}) {
    SCOPED_TRACE(timeout);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, WaitOn(link.server.get(), timeout));
    const double waited = SecondsSince(start);
    // At most a tenth of a percent short: for 0.25 s the wait must last at least 0.24975 s.
    EXPECT_GE(waited, timeout * 0.999);
    EXPECT_LT(waited, 10.0);
  }
}

TEST_F(SocketLayerTest, AnUnusableTimeOutFails) {
  // Each value is negative, not a number, infinite, or at least 2147483648 seconds.
  const float timeouts[] = {-1.0f,
                            -0.001f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            2147483648.0f,
                            3e9f};
  // The byte makes the socket readable, so a wait that ignored a bad time-out would return 1; -1
  // shows the time-out itself is refused.
  ASSERT_EQ(0, SendBytes(link.client.get(), {'x'}));
  for (const float timeout : timeouts) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(-1, WaitOn(link.server.get(), timeout));
    EXPECT_STREQ("Error on select()", zel_net_get_last_error());
    // A refused wait does not mark the socket, though data is waiting.
    EXPECT_EQ(0, link.server->is_ready);
  }
}

// Restores the process's real descriptor `target` however the test ends.
class DescriptorSwap {
 public:
  // saved_ duplicates whatever the target descriptor refers to now, or is -1 if the target is not
  // open.
  DescriptorSwap(zel_net_socket_t* moved, int target)
      : moved_(moved), target_(target), saved_(dup(target)) {}
  ~DescriptorSwap() {
    // Puts the process's original descriptor back, or closes the target if nothing was there
    // before.
    if (saved_ >= 0) {
      dup2(saved_, target_);
      close(saved_);
    } else {
      close(target_);
    }
    // The record no longer owns the target, so its destructor must not close it again.
    moved_->descriptor = -1;
  }
  // Moves the socket's connection onto the target descriptor.
  bool Move() {
    // dup2 makes the target refer to the connection; closing the old number leaves the target as
    // its only descriptor.
    if (dup2(moved_->descriptor, target_) != target_) return false;
    close(moved_->descriptor);
    moved_->descriptor = target_;
    return true;
  }

 private:
  zel_net_socket_t* moved_;
  int target_;
  int saved_;
};

TEST_F(SocketLayerTest, ASocketOnDescriptorZeroIsWaitedOn) {
  // Descriptor 0 is valid; a layer that took 0 to mean no socket would skip it in the wait.
  DescriptorSwap swap(link.server.get(), 0);
  ASSERT_TRUE(swap.Move());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(0, WaitOn(link.server.get(), 0.2f));
  // With no data the wait runs nearly its full 0.2 s, so the descriptor was waited on and not
  // skipped.
  EXPECT_GE(SecondsSince(start), 0.19);

  ASSERT_EQ(0, SendBytes(link.client.get(), {'z'}));
  EXPECT_EQ(1, WaitOn(link.server.get(), 5.0f));
  EXPECT_EQ(1, link.server->is_ready);
  char byte = 0;
  EXPECT_EQ(1, zel_net_recv(link.server.get(), &byte, 1));
  EXPECT_EQ('z', byte);
}

TEST_F(SocketLayerTest, ASocketOnADescriptorAbove1023IsWaitedOn) {
  // 1500 lies above select's usual FD_SETSIZE of 1024, past what a plain fd_set holds.
  const int high = 1500;
  rlimit original;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &original));
  // The hard limit cannot be raised without privilege, so a hard limit of 1500 or less skips the
  // test.
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= static_cast<rlim_t>(high)) {
    GTEST_SKIP() << "the descriptor limit does not allow descriptor " << high;
  }
  rlimit raised = original;
  // The soft limit must exceed 1500 for dup2 onto 1500 to succeed; 1501 is enough.
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= static_cast<rlim_t>(high)) {
    raised.rlim_cur = high + 1;
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  {
    // The block ends, and the swap restores descriptor 1500, before the limit is set back.
    DescriptorSwap swap(link.server.get(), high);
    ASSERT_TRUE(swap.Move());
    // An immediate look finds nothing on the high descriptor while no data has been sent.
    EXPECT_EQ(0, WaitOn(link.server.get(), 0.0f));
    ASSERT_EQ(0, SendBytes(link.client.get(), {'h'}));
    EXPECT_EQ(1, WaitOn(link.server.get(), 5.0f));
    EXPECT_EQ(1, link.server->is_ready);
    char byte = 0;
    EXPECT_EQ(1, zel_net_recv(link.server.get(), &byte, 1));
    EXPECT_EQ('h', byte);
  }
  setrlimit(RLIMIT_NOFILE, &original);
}

// ---------------------------------------------------------------------------------------------
// Signals: a timer interrupts blocking calls with a handler installed without SA_RESTART.

std::atomic<int> alarms_caught{0};
// Only increments an atomic counter, which tests read to prove alarms arrived.
void CountAlarm(int) { alarms_caught.fetch_add(1); }

class InterruptingTimer {
 public:
  explicit InterruptingTimer(long interval_microseconds) {
    // The counter restarts at 0 for each timer.
    alarms_caught = 0;
    struct sigaction action = {};
    action.sa_handler = CountAlarm;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call in an interrupted thread returns EINTR on each alarm,
    // which the layer must handle.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    // The first alarm and every later one come after interval_microseconds; the value goes into
    // tv_usec, so it must stay below one second.
    const itimerval timer = {{0, interval_microseconds}, {0, interval_microseconds}};
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~InterruptingTimer() {
    // The timer stops before the previous action returns, so no further alarm is raised under that
    // action.
    const itimerval stopped = {};
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_;
};

// Starts a thread that never takes the timer's signal, so that it interrupts this thread only.
template <typename Body>
std::thread StartThreadWithoutAlarm(Body body) {
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // A new thread inherits its creator's mask, so blocking SIGALRM around the creation leaves it
  // blocked in the new thread only; the alarm, sent to the process, goes to a thread that does not
  // block it.
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  std::thread thread(body);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// ---------------------------------------------------------------------------------------------
// Waiting and reading in one call

TEST_F(SocketLayerTest, AReceiveWithinATimeOutReadsTimesOutOrReportsTheClose) {
  char data[8];
  // Nothing arrives: a time-out of 0 only looks, a positive one waits at least its length.
  EXPECT_EQ(ZEL_NET_TIMED_OUT, zel_net_recv_within(link.server.get(), data, sizeof data, 0.0f));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ZEL_NET_TIMED_OUT, zel_net_recv_within(link.server.get(), data, sizeof data, 0.2f));
  EXPECT_GE(SecondsSince(start), 0.19);

  ASSERT_EQ(0, SendBytes(link.client.get(), {'a', 'b', 'c'}));
  // Marked by hand; the receive must clear it.
  link.server->is_ready = 1;
  EXPECT_EQ(3, zel_net_recv_within(link.server.get(), data, sizeof data, 5.0f));
  EXPECT_EQ(0, link.server->is_ready);
  EXPECT_EQ(std::string("abc"), std::string(data, 3));

  // The descriptor keeps the time-out it was given last; a new one replaces it.
  EXPECT_EQ(5.0f, link.server->receive_timeout);

  zel_net_close_socket(link.client.get());
  // After the peer's orderly close the bounded receive returns 0, as the plain one does.
  EXPECT_EQ(0, zel_net_recv_within(link.server.get(), data, sizeof data, 5.0f));
}

// The system reads a receive time-out of {0, 0} as none at all: a positive time-out below one
// microsecond must only look, never block.
TEST_F(SocketLayerTest, AReceiveWithinATimeOutBelowAMicrosecondOnlyLooks) {
  char data[8];
  // Positive values, all below a microsecond; each must come back at once with ZEL_NET_TIMED_OUT,
  // as a time-out of 0 does.
  for (const float timeout : {1e-7f, 5e-7f, 1e-30f}) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(ZEL_NET_TIMED_OUT,
              zel_net_recv_within(link.server.get(), data, sizeof data, timeout));
  }
  ASSERT_EQ(0, SendBytes(link.client.get(), {'q'}));
  // Waits until the byte is there, so the look that follows must read it.
  ASSERT_EQ(1, WaitOn(link.server.get(), 5.0f));
  EXPECT_EQ(1, zel_net_recv_within(link.server.get(), data, sizeof data, 1e-7f));
}

TEST_F(SocketLayerTest, AReceiveWithinAnUnusableTimeOutFailsLikeTheWait) {
  char data[8];
  ASSERT_EQ(0, SendBytes(link.client.get(), {'x'}));
  // The same kinds of unusable time-out the wait refuses, with the same text.
  for (const float timeout : {-1.0f, std::numeric_limits<float>::quiet_NaN(), 3e9f}) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(ZEL_NET_WAIT_FAILED,
              zel_net_recv_within(link.server.get(), data, sizeof data, timeout));
    EXPECT_STREQ("Error on select()", zel_net_get_last_error());
  }
  OwnedSocket closed;
  // A reset record is refused with the receive's own text.
  EXPECT_EQ(-1, zel_net_recv_within(closed.get(), data, sizeof data, 1.0f));
  EXPECT_STREQ("Cannot receive on closed socket", zel_net_get_last_error());
}

TEST_F(SocketLayerTest, AReceiveWithinInterruptedBySignalsWaitsOnlyForTheRestOfItsTime) {
  char data[8];
  // An alarm every 20 ms interrupts the 0.3 s wait about 15 times.
  InterruptingTimer timer(20000);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ZEL_NET_TIMED_OUT, zel_net_recv_within(link.server.get(), data, sizeof data, 0.3f));
  const double waited = SecondsSince(start);
  // The lower bound shows the wait resumed after each interrupt; a wait that restarted its full
  // 0.3 s after every alarm would never finish, since alarms come every 20 ms, and would miss the
  // upper bound.
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 10.0);
  EXPECT_GT(alarms_caught.load(), 0);
}

TEST_F(SocketLayerTest, AWaitInterruptedBySignalsGoesOnForTheRestOfItsTime) {
  // Same timer on the plain wait: WaitOn must give 0 for a time-out, not -1 for an interrupted
  // select.
  InterruptingTimer timer(20000);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(0, WaitOn(link.server.get(), 0.3f)) << zel_net_get_last_error();
  const double waited = SecondsSince(start);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 10.0);
  EXPECT_GT(alarms_caught.load(), 0);
}

TEST_F(SocketLayerTest, AReceiveInterruptedBySignalsGoesOn) {
  // The sender blocks the alarm, so only the main thread's receive is interrupted.
  std::thread late_sender = StartThreadWithoutAlarm([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendBytes(link.client.get(), {'l', 'a', 't', 'e'});
  });
  int received;
  {
    // Alarms every 10 ms hit the receive about 20 times in the 200 ms before data comes; the timer
    // is gone before the result is checked.
    InterruptingTimer timer(10000);
    char data[8];
    // An interrupted receive must go back to waiting instead of returning -1.
    received = zel_net_recv(link.server.get(), data, sizeof data);
  }
  late_sender.join();
  EXPECT_EQ(4, received) << zel_net_get_last_error();
  EXPECT_GT(alarms_caught.load(), 0);
}

// A peer that stops reading fills both socket buffers; a bounded send then fails instead of
// waiting for ever, and says so.
TEST_F(SocketLayerTest, ASendWithinFailsWhenThePeerStopsReading) {
  // 1 MiB per call, up to 256 calls; nobody reads the server end, so the buffers fill and a call
  // runs out of its 0.2 s.
  const Bytes block(1 << 20, 'x');
  const Clock::time_point start = Clock::now();
  int result = 0;
  for (int i = 0; i < 256 && result == 0; ++i) {
    // The loop ends at the first failed call.
    result =
        zel_net_send_within(link.client.get(), block.data(), static_cast<int>(block.size()), 0.2f);
  }
  EXPECT_EQ(-1, result);
  EXPECT_STREQ("Cannot send data", zel_net_get_last_error());
  EXPECT_LT(SecondsSince(start), 30.0) << "generous: the point is that it ends";
}

TEST_F(SocketLayerTest, ASendWithinAnUnusableTimeOutFails) {
  const Bytes bytes{'a'};
  for (const float timeout : {-1.0f, std::numeric_limits<float>::quiet_NaN(), 3e9f}) {
    SCOPED_TRACE(timeout);
    // Each unusable time-out is refused with the send's text.
    EXPECT_EQ(-1, zel_net_send_within(link.client.get(), bytes.data(), 1, timeout));
    EXPECT_STREQ("Cannot send data", zel_net_get_last_error());
  }
  // The connection still takes a send with a usable time-out afterwards.
  EXPECT_EQ(0, zel_net_send_within(link.client.get(), bytes.data(), 1, 1.0f));
}

// A listener that never accepts has a full queue after a few connections; the system alone would
// retry the handshake for minutes.
TEST(SocketOpen, AConnectWithinGivesUpWhenTheListenerQueueIsFull) {
  OwnedSocket listener;
  // The plain listener queues 3 connections (backlog 2 plus one, as the next test expects), so the
  // 16 tries reach a full queue early.
  ASSERT_EQ(0, zel_net_open_listening_socket(listener.get(), "127.0.0.1", "0"));
  const std::string port = PortOf(listener.get());
  std::vector<std::unique_ptr<OwnedSocket>> queued;
  int result = 0;
  const Clock::time_point start = Clock::now();
  // Each connect is bounded by 0.3 s; the loop stops at the first failure.
  for (int i = 0; i < 16 && result == 0; ++i) {
    queued.push_back(std::make_unique<OwnedSocket>());
    result = zel_net_open_socket_within(queued.back()->get(), "127.0.0.1", port.c_str(), 0.3f);
  }
  EXPECT_EQ(-1, result);
  EXPECT_STREQ("Cannot connect to host", zel_net_get_last_error());
  // The failed connect leaves its record without a descriptor.
  EXPECT_EQ(-1, queued.back()->get()->descriptor);
  EXPECT_LT(SecondsSince(start), 30.0) << "generous: the point is that it ends";

  OwnedSocket reached;
  OwnedSocket other;
  // A fresh listener with room is reached, so the failure above came from the full queue.
  ASSERT_EQ(0, zel_net_open_listening_socket(other.get(), "127.0.0.1", "0"));
  EXPECT_EQ(
      0, zel_net_open_socket_within(reached.get(), "127.0.0.1", PortOf(other.get()).c_str(), 5.0f));
}

// The system queues one connection more than the backlog it was given; the next handshake waits.
TEST(SocketOpen, AListenerQueuesConnectionsUpToItsBacklog) {
  struct Case {
    const char* name;
    int backlog;  // 0: through zel_net_open_listening_socket, whose backlog is 2
  };
  for (const Case& c :
       {Case{"the plain listener", 0}, Case{"backlog 2", 2}, Case{"backlog 9", 9}}) {
    SCOPED_TRACE(c.name);
    OwnedSocket listener;
    ASSERT_EQ(0, c.backlog == 0 ? zel_net_open_listening_socket(listener.get(), "127.0.0.1", "0")
                                : zel_net_open_listening_socket_with_backlog(
                                      listener.get(), "127.0.0.1", "0", c.backlog));
    const std::string port = PortOf(listener.get());
    // One more than the backlog gets through: backlog 2 gives 3 connections, backlog 9 gives 10.
    const int queued = (c.backlog == 0 ? 2 : c.backlog) + 1;
    std::vector<std::unique_ptr<OwnedSocket>> clients;
    for (int i = 0; i < queued; ++i) {
      clients.push_back(std::make_unique<OwnedSocket>());
      ASSERT_EQ(0,
                zel_net_open_socket_within(clients.back()->get(), "127.0.0.1", port.c_str(), 5.0f))
          << "connection " << i;
    }
    OwnedSocket waiting;
    // The next connect finds the queue full and gives up after 0.3 s.
    EXPECT_EQ(-1, zel_net_open_socket_within(waiting.get(), "127.0.0.1", port.c_str(), 0.3f));
  }
  OwnedSocket refused;
  // A backlog of 0 fails with the listen failure's text, and the record keeps no descriptor.
  EXPECT_EQ(-1, zel_net_open_listening_socket_with_backlog(refused.get(), "127.0.0.1", "0", 0));
  EXPECT_STREQ("Could not listen to socket", zel_net_get_last_error());
  EXPECT_EQ(-1, refused->descriptor);
}

TEST_F(SocketLayerTest, ASendCutShortBySignalsIsContinuedToTheLastByte) {
  // 64 KiB buffers on both ends force the 4 MiB send into many partial writes, each a chance for
  // an alarm to cut one short.
  const int small = 65536;
  setsockopt(link.client->descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(link.server->descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes sent(4 * 1024 * 1024);
  // The pattern repeats every 251 bytes, which does not divide the reader's 4096-byte chunks, so a
  // lost, doubled or moved chunk changes the compared bytes.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7 % 251);

  Bytes received;
  received.reserve(sent.size());
  // The reader blocks the alarm, so interrupts fall on the sending thread; its 100 µs pause per
  // chunk keeps the sender finding full buffers.
  std::thread slow_reader = StartThreadWithoutAlarm([&] {
    unsigned char chunk[4096];
    while (received.size() < sent.size()) {
      const int count = zel_net_recv(link.server.get(), chunk, sizeof chunk);
      // 0 or -1 ends the reader; a failed send causes this by closing the client end.
      if (count <= 0) return;
      received.insert(received.end(), chunk, chunk + count);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int result;
  {
    // An alarm each millisecond during the send.
    InterruptingTimer timer(1000);
    result = SendBytes(link.client.get(), sent);
  }
  // Without this close, a failed send would leave the reader blocked and the join would hang.
  if (result != 0) zel_net_close_socket(link.client.get());  // ends the reader
  slow_reader.join();
  EXPECT_EQ(0, result) << zel_net_get_last_error();
  EXPECT_GT(alarms_caught.load(), 0);
  // The whole byte sequence must match, not only its length.
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
}

// ---------------------------------------------------------------------------------------------
// Packet mode

class PacketModeTest : public SocketLayerTest {
 protected:
  // Sends `bytes` to the server end and waits until they can be read there.
  void Deliver(const Bytes& bytes) {
    // Waiting for readability marks the server end, which the refill needs before it reads.
    ASSERT_EQ(0, SendBytes(link.client.get(), bytes));
    ASSERT_EQ(1, WaitOn(link.server.get(), 5.0f));
  }
  // The refill returns 1 when it read data into the buffer.
  void Refill() { ASSERT_EQ(1, zel_net_refill_packet_data(link.server.get())); }
  Bytes Buffered() {
    // The packet buffer's contents, up to buffered.
    return Bytes(link.server->buffer, link.server->buffer + link.server->buffered);
  }
};

TEST_F(PacketModeTest, AHeaderSplitAcrossReadsIsJoined) {
  // Only the first byte of the two-byte header arrives.
  ASSERT_NO_FATAL_FAILURE(Deliver({0x00}));
  ASSERT_NO_FATAL_FAILURE(Refill());
  // Half a header: no packet, size still unknown, the byte kept.
  EXPECT_EQ(0, zel_net_receive_packet(link.server.get()));
  EXPECT_EQ(-1, link.server->packet_size);
  EXPECT_EQ(1, link.server->buffered);

  // The second header byte and the payload: header 0x00 0x03 reads as 3.
  ASSERT_NO_FATAL_FAILURE(Deliver({0x03, 'a', 'b', 'c'}));
  ASSERT_NO_FATAL_FAILURE(Refill());
  EXPECT_EQ(1, zel_net_receive_packet(link.server.get()));
  EXPECT_EQ(3, link.server->packet_size);
  // The header is gone; only the payload is left at the buffer's front.
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), Buffered());
}

TEST(PacketMode, TheHeaderIsAnUnsignedSizeOfAtMost2048) {
  struct Case {
    unsigned char high, low;
    int size;  // -1: the packet is too large
  };
  // The size is high * 256 + low: 0x08 0x00 is 2048 and allowed, 0x08 0x01 is 2049 and too large,
  // and 0x80 0x00 is 32768, too large rather than negative, so the header is read unsigned.
  const Case cases[] = {{0x00, 0x80, 128}, {0x01, 0xFF, 511}, {0x08, 0x00, 2048},
                        {0x08, 0x01, -1},  {0x80, 0x00, -1},  {0xFF, 0xFF, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << int{c.high} << " " << int{c.low});
    Connection link;
    ASSERT_NO_FATAL_FAILURE(Open(link));
    Bytes packet = {c.high, c.low};
    Bytes payload;
    // Too-large cases have size -1, so only their header is sent.
    for (int i = 0; i < c.size; ++i) payload.push_back(static_cast<unsigned char>(i % 256));
    packet.insert(packet.end(), payload.begin(), payload.end());
    ASSERT_EQ(0, SendBytes(link.client.get(), packet));

    // A whole packet with its header is larger than the buffer, so it may take several refills.
    int result = 0;
    // Each round waits, refills and looks for a packet; 100 rounds are plenty for 2050 bytes.
    for (int refills = 0; refills < 100 && result == 0; ++refills) {
      ASSERT_EQ(1, WaitOn(link.server.get(), 5.0f));
      ASSERT_EQ(1, zel_net_refill_packet_data(link.server.get())) << zel_net_get_last_error();
      result = zel_net_receive_packet(link.server.get());
    }
    if (c.size < 0) {
      EXPECT_EQ(-1, result);
      EXPECT_STREQ("Received packet was too large", zel_net_get_last_error());
      // A too-large packet closes the socket and clears its buffer and size.
      EXPECT_EQ(-1, link.server->descriptor);
      EXPECT_EQ(0, link.server->buffered);
      EXPECT_EQ(-1, link.server->packet_size);
    } else {
      EXPECT_EQ(1, result);
      EXPECT_EQ(c.size, link.server->packet_size);
      // The payload starts at the front, and buffered equals its length.
      EXPECT_EQ(payload, Bytes(link.server->buffer, link.server->buffer + link.server->buffered));
    }
  }
}

TEST_F(PacketModeTest, DroppingAPacketMovesTheRestToTheFront) {
  // Three packets back to back: "hi" (size 2), "z" (size 1), and a header for 5 with only 'a'
  // after it.
  ASSERT_NO_FATAL_FAILURE(Deliver({0x00, 0x02, 'h', 'i', 0x00, 0x01, 'z', 0x00, 0x05, 'a'}));
  ASSERT_NO_FATAL_FAILURE(Refill());
  // All 10 bytes are in the buffer after one refill.
  ASSERT_EQ(10, link.server->buffered);

  ASSERT_EQ(1, zel_net_receive_packet(link.server.get()));
  EXPECT_EQ(2, link.server->packet_size);
  // Drops the first packet's 4 bytes with its header and moves the other 6 to the front.
  zel_net_drop_packet(link.server.get());
  EXPECT_EQ(-1, link.server->packet_size);
  EXPECT_EQ((Bytes{0x00, 0x01, 'z', 0x00, 0x05, 'a'}), Buffered());

  ASSERT_EQ(1, zel_net_receive_packet(link.server.get()));
  EXPECT_EQ(1, link.server->packet_size);
  EXPECT_EQ('z', link.server->buffer[0]);
  zel_net_drop_packet(link.server.get());

  // An incomplete packet stays where it is.
  EXPECT_EQ(0, zel_net_receive_packet(link.server.get()));
  // The header for 5 is read and kept while only 1 payload byte is there.
  EXPECT_EQ(5, link.server->packet_size);
  zel_net_drop_packet(link.server.get());
  // Dropping an incomplete packet changes nothing: the size stays 5 and 'a' stays.
  EXPECT_EQ(5, link.server->packet_size);
  EXPECT_EQ((Bytes{'a'}), Buffered());
}

TEST_F(PacketModeTest, ARefillReadsOnlyASocketMarkedReadable) {
  ASSERT_NO_FATAL_FAILURE(Deliver({'a', 'b', 'c'}));
  // Cleared by hand though data is waiting; the refill must not read.
  link.server->is_ready = 0;
  EXPECT_EQ(0, zel_net_refill_packet_data(link.server.get()));
  EXPECT_EQ(0, link.server->buffered);

  // The bytes are still in the system's queue.
  ASSERT_EQ(1, WaitOn(link.server.get(), 0.0f)) << "the refill consumed the bytes";
  EXPECT_EQ(1, zel_net_refill_packet_data(link.server.get()));
  // The refill read and cleared the mark.
  EXPECT_EQ(0, link.server->is_ready);
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), Buffered());

  OwnedSocket closed;
  // Marked readable, so the refusal comes from the closed or listening check and not from the
  // mark.
  closed->is_ready = 1;
  EXPECT_EQ(-1, zel_net_refill_packet_data(closed.get()));
  EXPECT_STREQ("Cannot receive on closed socket", zel_net_get_last_error());
  link.listener->is_ready = 1;
  EXPECT_EQ(-1, zel_net_refill_packet_data(link.listener.get()));
  EXPECT_STREQ("Cannot receive on server socket", zel_net_get_last_error());
}

}  // namespace

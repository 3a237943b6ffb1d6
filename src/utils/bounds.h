#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Bounds of our own on input from slaves and from the data server. Each keeps a misbehaving peer
// from making the daemon reserve memory it cannot use.
namespace tolvaren::utils {

// A slave parameter is one JSON document; real ones (a profile of a few hundred entries) stay far
// below this, and a longer one is not read into memory: that slave's link is ended.
inline constexpr size_t kMaxSlaveParamLength = 16 * 1024 * 1024;

// A frame from the data server carries one request or response; anything longer than this ends the
// reading task like a read failure, without the memory being reserved.
inline constexpr size_t kMaxServerFrameLength = 16 * 1024 * 1024;

// A proc file is read whole into memory every second. Real ones stay below a few hundred KiB even
// on the largest hosts; a longer file (a proc root pointed at the wrong tree) counts as unreadable.
inline constexpr size_t kMaxProcFileLength = 4 * 1024 * 1024;

// The configuration file is read whole at start and on every SIGHUP; real ones are a few hundred
// bytes. Anything over this (a log or an image at the wrong path) is refused without being held in
// memory, where it would stay for the life of the process.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// A TLS file (CAs, a certificate chain, a key) is read at each connection attempt. A bundle of
// every public CA is about 200 KiB; anything over this is not one.
inline constexpr size_t kMaxTlsFileBytes = 1024 * 1024;

// Bytes of frames queued for the data server and not yet written while a session is up (when the
// outage queue below is smaller), and of a connection's own frames (keep-alive, answers). A healthy
// link writes what arrives within milliseconds; a queue this full means a server that stopped
// reading, which the write deadline soon breaks. Until then the newest commands are dropped.
inline constexpr size_t kMaxQueuedWriteBytes = 8 * 1024 * 1024;

// Slaves' commands kept while there is no session ("outage_buffer_kib"). 16 MiB holds about 8,800
// standard transactions (about 1.9 KB of records each): an outage of about 90 seconds at 100
// transactions a second, 9 seconds at 1,000. Larger values are taken up to kMaxOutageBufferKiB, so
// that a typing error cannot let the queue take the host's memory.
inline constexpr size_t kDefaultOutageBufferBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxOutageBufferKiB = 1024 * 1024;
// The disk spool's bound ("spool_max_mib"): 1 GiB is about nine minutes at 1,000 standard
// transactions a second before compression. Values are taken up to 1 TiB.
inline constexpr uint64_t kDefaultSpoolMaxMiB = 1024;
inline constexpr int64_t kMaxSpoolMaxMiB = int64_t{1024} * 1024;

// Text kept by the text storage, counted as the texts' bytes and their kept frames plus
// kTextStorageEntryCost for each.
// Every use of a text sends its record again whatever the storage holds, so starting over when a
// new text would pass this changes nothing on the wire; it keeps an application that sends unique
// texts for days from growing the daemon without end.
inline constexpr size_t kMaxTextStorageBytes = 8 * 1024 * 1024;
inline constexpr size_t kTextStorageEntryCost = 96;

// Nesting of List and Map values from the data server; real messages nest two or three levels.
inline constexpr int kMaxDecodeDepth = 64;

// Values in one message from the data server; real ones hold a few dozen. A value takes a few dozen
// bytes of memory for its one or two bytes in a frame, so a frame full of them would cost twenty
// times its length.
inline constexpr size_t kMaxDecodeValues = 65536;

}  // namespace tolvaren::utils

namespace tolvaren::utils {

// Requests waiting to be written to one slave. The master sends a slave nothing but rare detail
// requests of a few dozen bytes; a slave that stops reading loses the ones over this amount.
inline constexpr size_t kMaxSlaveOutgoingBytes = 1024 * 1024;

// A parameter buffer grown beyond this for one large command is released afterwards, so that one
// burst does not keep its memory for the life of the slave.
inline constexpr size_t kSlaveParamKeepCapacity = 256 * 1024;
// What a slave that has sent all it had keeps of its parameter buffer: a usual command's (a
// transaction is about 5 KB), so that a few hundred idle agents hold a few MiB, whatever they once
// sent.
inline constexpr size_t kSlaveParamRestCapacity = 16 * 1024;

// Read buffers of the slave links. A busy slave reads several transactions (about 5 KB each) per
// system call through one; only slaves with unread bytes hold one, and a few spares are kept, so
// idle slaves cost no buffer memory.
inline constexpr size_t kSlaveReadBufferSize = 32 * 1024;
inline constexpr size_t kSpareSlaveReadBuffers = 8;

// Elements of one JSON array bound into a list. Each costs tens to hundreds of bytes bound for the
// two bytes "0," in the parameter; no record the lists feed can be sent with more than a few
// hundred (a request holds 8 KiB), so a longer array is refused rather than bound.
inline constexpr size_t kMaxBoundArrayLength = 4096;

// A local agent sends its handshake as soon as it connects; a connection still silent after this
// long is closed, so that connections nobody uses cannot pile up.
inline constexpr std::chrono::seconds kSlaveHandshakeTimeout{10};

// Connections still in their handshake. The socket is open to every local user; without a bound,
// connections that never handshake would hold a descriptor each until the daemon could accept no
// agent. Agents handshake within milliseconds, so even hundreds starting together stay far below
// it. Past it the oldest such connection is closed: a flood then turns over within the bound,
// while an agent that handshakes at once gets through.
inline constexpr size_t kMaxHandshakingSlaves = 256;

// A slave parameter's buffer is reserved this much at a time ahead of the bytes, and doubles as
// they arrive, never on the strength of the announced length alone.
inline constexpr size_t kSlaveParamStep = 64 * 1024;

}  // namespace tolvaren::utils

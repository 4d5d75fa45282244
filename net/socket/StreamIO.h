#pragma once
// Bulk transfers of TPowersock (declared there, defined in StreamIO.cpp):
// whole files and streams sent, and bytes received into a new file, onto
// the end of a file, into a stream or into a string; and StreamLn.
//
// Every transfer moves chunks of at most 65 536 bytes. When the connection
// cannot go on (nothing received yet, or the system takes no more bytes),
// it blocks in the event loop until the socket is ready, a cancel or the
// time-out; it never spins. Between chunks it lets the thread's pending
// events run once, so handlers (a Cancel from the user) run during a long
// transfer. Receives first take what the component holds already from
// earlier line reads, then what the transport brings.
//
// - SendFile(name): status "SendFile"; sends the whole file. SentByteCount
//   goes on adding up from its last value; BytesTotal is left alone. Over
//   the plain transport the kernel copies the file to the socket
//   (sendfile), up to 1 MiB a call, so a chunk there may be larger.
// - SendStream(stream): status "SendStream"; sends the whole stream from its
//   first byte. Unless a cancel is pending, SentByteCount starts at 0 and
//   BytesTotal is the stream's size.
//   The senders fire OnChunkSent after each send the transport accepted;
//   they have no time-out: only completion, an error or a cancel ends them.
//   A cancel raises EAbortError "Socket send aborted".
// - AppendFile(name): status "Append File"; appends to an existing file
//   until the connection closes. No time-out. A socket that is not
//   connected raises ESockError 10057.
// - CaptureFile(name): status "CaptureFile"; creates (or empties) the file
//   and receives until the peer closes.
// - CaptureStream(stream, limit): status "Capture Stream"; writes at the
//   stream's position until its whole size is at least limit. With limit -1
//   it makes one pass: it takes what is there (the buffered bytes first)
//   and returns at once when nothing is queued; it never waits for more.
// - CaptureString(text, limit): status "Capture String"; text starts empty
//   and grows until it holds at least limit characters, or with -1 until
//   the peer closes.
//   The last chunk may carry the size past the limit. The receivers set
//   BytesRecvd to 0, add every chunk and fire OnPacketRecvd after it is
//   stored. The three captures run under TimeOut, which every chunk starts
//   anew, so it bounds the silence between chunks, not the transfer; they
//   end normally when the peer closes or the socket is not connected (then
//   LastErrorNo is 10057). A cancel or time-out raises EAbortError "Socket
//   capture aborted" (kind TimeOut after a time-out); the bytes stored stay.
// - FilterHeader(stream): status "FilterHeader"; copies lines, exactly as
//   received, through the first empty line (LF or CR LF alone), or until
//   the peer closes; with ReadLn's time-out, cancel and errors. What
//   follows the header stays queued.
//
// All of them raise ESockError for socket errors (after OnSocketError),
// the stream errors of platform/Stream.h for the file or stream, and a
// cancel pending when one starts ends it at once (a receiver still opens or
// creates its target first). The counters stop at 2 147 483 647.
#include <string>

class TStream;

// Writes text and CR LF at the stream's position.
void StreamLn(TStream& stream, const std::string& text);

// The relay's way of sending a reliable message to a session: queued on the
// session's reliable channel under the relay's lock, sealed and sent outside
// it. Bridges, control replies and the downlink all send through here.
#include "base/thread_scratch.h"
#include "protocol/packets.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/wire.h"

namespace tessaro::relay {

void DataPlane::sendReliableToSession(uint64_t sessionID, uint8_t channel, uint8_t subType,
                                      base::ByteView body) {
  struct sendScratch {
    protocol::WireFrames frames;
    base::Bytes sealed;
  };
  sendScratch& scratch = base::ThreadScratch<sendScratch>();
  protocol::WireFrames& frames = scratch.frames;
  base::Bytes& sealed = scratch.sealed;
  frames.clear();
  auto now = base::MonoNow();
  std::shared_ptr<sessionState> sess;
  relaySocketPtr sock;
  UDPAddr addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sess = table_.Find(sessionID);
    if (!sess || !running_) return;
    sess->reliable.EnqueueInto(channel, subType, body, now, frames);
    sock = sess->replySock;
    addr = sess->clientAddr;
  }
  if (!sock) return;
  // Sealed outside the lock; a frame whose sealing fails stays in the channel
  // and the tick resends it.
  for (base::ByteView frame : frames) {
    auto wire = sealPacket(sealed, protocol::TypeReliable, sessionID, sess->nextServerNonce(), frame,
                           *sess->sessionAEAD);
    if (wire) sock->send(*wire, addr);
  }
}

}  // namespace tessaro::relay

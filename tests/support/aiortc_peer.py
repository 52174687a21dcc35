#!/usr/bin/python3
"""One WebRTC peer on aiortc, driven by JSON lines on standard input.

Tests use it as the other seat of a match link: a stack that is not webrtcbin. Every line read is
one command; every line written is one event. Candidates are gathered on loopback only, so the
peer works where nothing but loopback is up.

Commands (key "op"):
  offer                      make the "okey-v1" channel and an offer     -> offer {sdp}
  answer {sdp}               apply a remote offer and answer it         -> answer {sdp}
  accept {sdp}               apply a remote answer                      -> accepted
  candidate {candidate, sdpMid, sdpMLineIndex}   add a remote candidate -> added
  send {text, label?}        one text message on the newest open channel, or the one labelled
                             so                                         -> sent
  burst {count}              `count` messages "0", "1", ... likewise    -> sent
  channels {count}           announce `count` more channels             -> announced
  close_channels             close every channel of this side           -> channels_closed
  streams {first, count, after_ms?, every_ms?}
                             one byte on each of the stream ids first .. first + count - 1, on
                             channels agreed beforehand (never announced), while the association
                             is up; `after_ms` first waits that long, `every_ms` waits that long
                             after each stream                          -> streams_sent {sent}
  reset_streams {wait_ms?}   reset the streams of those channels and wait (`wait_ms`, 5 s by
                             default, at most) until the remote side has taken the resets; the ids
                             taken may be used again
                                                                        -> streams_reset {reset}
  close                      close the connection (SCTP abort, DTLS close) -> closed
  renew                      close the connection and start a new one, as a fresh peer -> renewed
Events (key "ev") also report: channel {label} (announced by the remote side), open {label},
message {label, text}, channel_close {label}, state {state}.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def emit(event, **fields):
    fields["ev"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channels = []
        self.negotiated = []
        self.pc.on("datachannel", self.on_remote_channel)
        self.pc.on("connectionstatechange", lambda: emit("state", state=self.pc.connectionState))

    def watch(self, channel):
        self.channels.append(channel)
        label = channel.label
        channel.on("open", lambda: emit("open", label=label))
        channel.on("close", lambda: emit("channel_close", label=label))

        def on_message(data):
            text = data if isinstance(data, str) else data.decode("utf-8", "replace")
            emit("message", label=label, text=text)

        channel.on("message", on_message)

    def on_remote_channel(self, channel):
        emit("channel", label=channel.label)
        self.watch(channel)
        if channel.readyState == "open":
            emit("open", label=channel.label)

    def newest_open(self):
        for channel in reversed(self.channels):
            if channel.readyState == "open":
                return channel
        return None

    async def run(self, cmd):
        op = cmd["op"]
        if op == "offer":
            self.watch(self.pc.createDataChannel("okey-v1"))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            emit("offer", sdp=self.pc.localDescription.sdp)
        elif op == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(cmd["sdp"], "offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            emit("answer", sdp=self.pc.localDescription.sdp)
        elif op == "accept":
            await self.pc.setRemoteDescription(RTCSessionDescription(cmd["sdp"], "answer"))
            emit("accepted")
        elif op == "candidate":
            text = cmd["candidate"]
            candidate = candidate_from_sdp(text.split(":", 1)[1])
            candidate.sdpMid = cmd.get("sdpMid")
            candidate.sdpMLineIndex = cmd.get("sdpMLineIndex")
            await self.pc.addIceCandidate(candidate)
            emit("added")
        elif op in ("send", "burst"):
            channel = self.newest_open()
            if "label" in cmd:
                channel = next((c for c in self.channels if c.label == cmd["label"]), None)
            texts = [cmd["text"]] if op == "send" else [str(i) for i in range(cmd["count"])]
            if channel is not None:
                for text in texts:
                    channel.send(text)
            emit("sent", label=channel.label if channel else None)
        elif op == "channels":
            for i in range(cmd["count"]):
                self.watch(self.pc.createDataChannel("extra-%d" % i))
            emit("announced")
        elif op == "streams":
            if cmd.get("after_ms"):
                await asyncio.sleep(cmd["after_ms"] / 1000)
            sent = 0
            for stream in range(cmd["first"], cmd["first"] + cmd["count"]):
                try:
                    channel = self.pc.createDataChannel("agreed-%d" % stream, negotiated=True, id=stream)
                except ValueError:  # the id is still taken: its reset was not done
                    continue
                self.negotiated.append(channel)
                if channel.readyState == "open":
                    channel.send("x")
                    sent += 1
                if cmd.get("every_ms"):
                    await asyncio.sleep(cmd["every_ms"] / 1000)
            emit("streams_sent", sent=sent)
        elif op == "reset_streams":
            # A reset the remote side does not take (it has gone) is given up after a while.
            closing = [c for c in self.negotiated if c.readyState == "open"]
            for channel in closing:
                channel.close()
            for _ in range(cmd.get("wait_ms", 5000) // 10):
                if all(c.readyState == "closed" for c in closing):
                    break
                await asyncio.sleep(0.01)
            self.negotiated = [c for c in self.negotiated if c.readyState != "closed"]
            emit("streams_reset", reset=sum(c.readyState == "closed" for c in closing))
        elif op == "close_channels":
            for channel in self.channels:
                channel.close()
            emit("channels_closed")
        elif op == "close":
            await self.pc.close()
            emit("closed")
        elif op == "renew":
            await self.pc.close()
            self.__init__()
            emit("renewed")
        else:
            emit("error", text="unknown op " + op)


async def main():
    peer = Peer()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            await peer.run(json.loads(line))
        except Exception as error:  # reported to the test, which fails on it
            emit("error", text=repr(error))
    await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())

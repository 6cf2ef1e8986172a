#!/usr/bin/env python3
"""A client written from proto/marquelle.proto and proto/CLIENTS.md alone, with Python's own ssl
and socket modules and the protobuf runtime (Debian's python3-protobuf).

It connects as the guide says (TLS WebSocket, the certificate pinned by its SHA-256 fingerprint),
logs in, browses to a film, reads its metadata and a thumbnail, plays it and stops it, then plays
an audio file; every step checks what the guide promises. It prints one line per step and ends
with status 0 when every promise held.

    guide_client.py --proto proto/marquelle.proto --port 18080 --fingerprint AB:CD:.. --password ..
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def load_schema(proto_path, protoc):
    """Generates the Python module from the one schema file, as a client author would."""
    out = tempfile.mkdtemp(prefix="marquelle-client-")
    folder, name = os.path.split(os.path.abspath(proto_path))
    subprocess.run([protoc, "-I", folder, "--python_out", out, name], check=True)
    sys.path.insert(0, out)
    import marquelle_pb2  # noqa: E402  (generated above)
    return marquelle_pb2


def fingerprint_of(der):
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


class WebSocket:
    """The client end of one WebSocket (RFC 6455) over TLS: binary messages, masked frames."""

    def __init__(self, host, port, pinned):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        # The certificate is self-signed: it is pinned, not verified against a certificate authority.
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((host, port), timeout=20)
        self.sock = context.wrap_socket(raw, server_hostname=host)
        presented = fingerprint_of(self.sock.getpeercert(binary_form=True))
        check(presented == pinned, "the server presents %s, not the pinned %s" % (presented, pinned))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            check(chunk, "the connection closed during the WebSocket handshake")
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        check(lines[0].startswith("HTTP/1.1 101"), "the upgrade was answered " + lines[0])
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        check("sec-websocket-accept: " + accept.lower() in head.decode("latin-1").lower(), "wrong Sec-WebSocket-Accept")
        self.close_code = None

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, payload):
        self._send_frame(0x2, payload)

    def receive(self, timeout=20):
        """The next binary message; None once the server closed (its code in close_code)."""
        self.sock.settimeout(timeout)
        message = b""
        while True:
            first, second = self._read_exact(2)
            opcode = first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read_exact(8))[0]
            payload = self._read_exact(length)  # server frames are never masked
            if opcode == 0x9:  # ping: answer it
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                self.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                self.close_reason = payload[2:].decode("utf-8", "replace")
                return None
            message += payload
            if first & 0x80:
                return message


def http_exchange(host, port, method, path, headers=None, body=b"", pinned=None, timeout=40):
    """One HTTP/1.1 request on its own connection (TLS with the pinned certificate when `pinned`);
    returns (status, headers, body), the body read until the server closes."""
    raw = socket.create_connection((host, port), timeout=timeout)
    if pinned:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        raw = context.wrap_socket(raw, server_hostname=host)
        presented = fingerprint_of(raw.getpeercert(binary_form=True))
        check(presented == pinned, "the polling server presents %s, not the pinned %s" % (presented, pinned))
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s:%d" % (host, port), "Content-Length: %d" % len(body),
             "Connection: close"] + ["%s: %s" % item for item in (headers or {}).items()]
    raw.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    data = b""
    while True:
        try:
            chunk = raw.recv(65536)
        except ssl.SSLError:
            break
        if not chunk:
            break
        data += chunk
    raw.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    check(head_lines and head_lines[0].startswith("HTTP/1.1 "), "not an HTTP answer: %r" % data[:80])
    fields = {}
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if "content-length" in fields:
        rest = rest[:int(fields["content-length"])]
    return int(head_lines[0].split()[1]), fields, rest


class Client:
    def __init__(self, pb, socket_):
        self.pb = pb
        self.ws = socket_
        self.held = []  # messages read while waiting for another

    def send(self, fill, message_type=None):
        envelope = self.pb.MessageEnvelope()
        envelope.request_id = str(uuid.uuid4()).upper()
        envelope.message_type = self.pb.MESSAGE_TYPE_CONTROL_REQUEST if message_type is None else message_type
        fill(envelope)
        self.ws.send(envelope.SerializeToString())
        return envelope.request_id

    def next(self, timeout=20):
        if self.held:
            return self.held.pop(0)
        data = self.ws.receive(timeout)
        if data is None:
            return None
        envelope = self.pb.MessageEnvelope()
        envelope.ParseFromString(data)
        return envelope

    def answer(self, request_id, timeout=30):
        """The response whose correlation_id is the request's id; other messages are kept."""
        kept = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            envelope = self.next(timeout)
            check(envelope is not None, "the server closed instead of answering")
            if envelope.message_type == self.pb.MESSAGE_TYPE_CONTROL_RESPONSE and envelope.correlation_id == request_id:
                self.held = kept + self.held
                return envelope
            kept.append(envelope)
        fail("no answer to " + request_id)

    def request(self, fill, timeout=30):
        return self.answer(self.send(fill), timeout)


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame marker."""
    check(data[:2] == b"\xff\xd8", "not a JPEG")
    at = 2
    while at < len(data):
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    fail("no frame header in the JPEG")


def play(client, pb, path, seconds_of_media, subtitle_track_index=-1):
    """Starts playback and reads the stream until `seconds_of_media` of audio and video arrived.
    Returns (response, initialization, video frames, audio messages, first message kinds)."""
    def start(e):
        e.start_playback_request.path = path
        e.start_playback_request.subtitle_track_index = subtitle_track_index
    request_id = client.send(start)
    # The answer comes first; every stream message after it carries the session identifier. Stream
    # messages of a session stopped earlier can still be read before it: they are dropped by their
    # correlation_id.
    dropped = set()
    first = client.next()
    while first.message_type == pb.MESSAGE_TYPE_STREAM_DATA:
        dropped.add(first.correlation_id)
        first = client.next()
    check(first.message_type == pb.MESSAGE_TYPE_CONTROL_RESPONSE and first.correlation_id == request_id,
          "the first message after the start is not its answer: " + str(first.WhichOneof("message")))
    check(first.start_playback_response.session_id not in dropped, "the stream came before its answer")
    response = first.start_playback_response
    check(response.error_message == "", "the start failed: " + response.error_message)
    session = response.session_id
    order, frames, samples, init = [], [], [], None
    while True:
        envelope = client.next()
        check(envelope is not None, "the connection closed while playing")
        check(envelope.message_type == pb.MESSAGE_TYPE_STREAM_DATA, "a stream message of another type")
        check(envelope.correlation_id == session, "a stream message of another session")
        kind = envelope.WhichOneof("message")
        order.append(kind)
        if kind == "stream_initialization":
            init = envelope.stream_initialization
        elif kind == "video_frame_data":
            frames.append(envelope.video_frame_data)
        elif kind == "audio_sample_data":
            samples.append(envelope.audio_sample_data)
        elif kind in ("stream_error", "stream_end_of_stream"):
            fail("the stream ended early: " + str(envelope))
        audio_end = samples[-1].presentation_timestamp if samples else 0
        video_end = frames[-1].presentation_timestamp if frames else 0
        if audio_end >= seconds_of_media and (response.video_width == 0 or video_end >= seconds_of_media):
            return response, init, frames, samples, order


def poll(pb, options, port, film):
    """HTTP polling: /login with Basic credentials, /send with one envelope, /poll for what comes
    later (4-byte big-endian lengths, each before one envelope)."""
    credentials = base64.b64encode(("GUIDE-POLLER:" + options.password).encode()).decode()
    status, _, body = http_exchange(options.host, port, "POST", "/login",
                                    {"Authorization": "Basic " + credentials, "Content-Type": "application/json"},
                                    json.dumps({"deviceName": "Guide Poller"}).encode(), options.fingerprint)
    answer = json.loads(body)
    check(status == 200 and answer["success"] and answer["token"], "polling login %d %s" % (status, body))
    bearer = {"Authorization": "Bearer " + answer["token"]}

    def send(fill, message_type=None):
        envelope = pb.MessageEnvelope()
        envelope.request_id = str(uuid.uuid4()).upper()
        envelope.message_type = pb.MESSAGE_TYPE_CONTROL_REQUEST if message_type is None else message_type
        fill(envelope)
        status, fields, body = http_exchange(options.host, port, "POST", "/send",
                                             dict(bearer, **{"Content-Type": "application/x-protobuf"}),
                                             envelope.SerializeToString(), options.fingerprint)
        return envelope.request_id, status, body

    def answer_of(request_id, status, body):
        """The answer: the /send body when it came at once, otherwise from /poll."""
        check(status == 200, "/send answered %d" % status)
        if body:
            envelope = pb.MessageEnvelope()
            envelope.ParseFromString(body)
            return envelope
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, _, frames = http_exchange(options.host, port, "GET", "/poll", bearer, pinned=options.fingerprint)
            check(status == 200, "poll answered %d" % status)
            while frames:
                length = struct.unpack(">I", frames[:4])[0]
                envelope = pb.MessageEnvelope()
                envelope.ParseFromString(frames[4:4 + length])
                frames = frames[4 + length:]
                if envelope.correlation_id == request_id:
                    return envelope
        fail("no answer through /poll")

    # Answered at once: the answer is the body.
    request_id, status, body = send(lambda e: setattr(e.list_directory_request, "path", "/"))
    listed = pb.MessageEnvelope()
    listed.ParseFromString(body)
    check(status == 200 and listed.correlation_id == request_id and listed.list_directory_response.entries,
          "polling listing %d" % status)
    # A frame not made yet is answered through /poll.
    def thumbnail(e):
        e.thumbnail_request.path = film
        e.thumbnail_request.offset_seconds = 3
        e.thumbnail_request.max_width = 64
        e.thumbnail_request.max_height = 64
        e.thumbnail_request.quality = 70
    request_id, status, body = send(thumbnail)
    check(status == 200 and not body, "polling thumbnail %d answered at once" % status)
    found = answer_of(request_id, status, body)
    check(found.thumbnail_response.error_message == "" and
          max(jpeg_size(found.thumbnail_response.image_data)) == 64, "the polled thumbnail")
    # A pushed stream is refused over polling; a request envelope without a message is a routing
    # failure (500).
    def pushed(e):
        e.start_playback_request.path = film
        e.start_playback_request.subtitle_track_index = -1
    refused = answer_of(*send(pushed))
    check(refused.start_playback_response.error_message.startswith("Streamed playback needs a WebSocket"),
          "a pushed start over polling: " + refused.start_playback_response.error_message)
    _, status, body = send(lambda e: None)
    check(status == 500 and body, "a request envelope without a message over polling: %d" % status)
    print("polling: a listing at once, a thumbnail and a refused start through /poll", flush=True)


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--proto", required=True)
    arguments.add_argument("--protoc", default="protoc")
    arguments.add_argument("--host", default="127.0.0.1")
    arguments.add_argument("--port", type=int, required=True)
    arguments.add_argument("--fingerprint", required=True)
    arguments.add_argument("--password", required=True)
    options = arguments.parse_args()
    pb = load_schema(options.proto, options.protoc)

    # A platform that trusts the certificate (rather than pinning it) accepts it for the address.
    trusting = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    probe = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    probe.check_hostname = False
    probe.verify_mode = ssl.CERT_NONE
    with probe.wrap_socket(socket.create_connection((options.host, options.port), timeout=20)) as s:
        der = s.getpeercert(binary_form=True)
    trusting.load_verify_locations(cadata=der)
    with trusting.wrap_socket(socket.create_connection((options.host, options.port), timeout=20),
                              server_hostname=options.host) as s:
        check(s.getpeercert()["subjectAltName"], "no subjectAltName")
    print("certificate: trusted for %s and pinned as %s" % (options.host, options.fingerprint), flush=True)

    client = Client(pb, WebSocket(options.host, options.port, options.fingerprint))

    # A request sent with another message_type is answered with an error, not acted on.
    wrong = client.answer(client.send(lambda e: e.list_directory_request.SetInParent(), pb.MESSAGE_TYPE_UNSPECIFIED))
    check(wrong.list_directory_response.error_message.startswith("Invalid message type 0"),
          "a request of type 0: " + wrong.list_directory_response.error_message)
    # Before the login every other request is refused.
    early = client.request(lambda e: e.list_directory_request.SetInParent())
    check(early.list_directory_response.error_message == "Authentication required", "listed before the login")

    def login(e):
        e.login_request.password = options.password
        e.login_request.device_name = "Guide Client"
        e.login_request.device_identifier = "GUIDE-CLIENT-1"
    logged = client.request(login).login_response
    check(logged.success, "login refused: " + logged.error_message)
    check(logged.wss_port == options.port, "the login names TLS port %d" % logged.wss_port)
    print("login: %s, ports wss=%d hls=%d" % (logged.server_name, logged.wss_port, logged.hls_port), flush=True)

    # Browsing: "/" lists the roots; each entry's path is what the next request names.
    roots = client.request(lambda e: setattr(e.list_directory_request, "path", "/")).list_directory_response
    check(roots.error_message == "", roots.error_message)
    root = next((r for r in roots.entries if r.path == "/Media"), None)
    check(root is not None and root.is_directory, "no root /Media in " + str([r.path for r in roots.entries]))
    listing = client.request(lambda e: setattr(e.list_directory_request, "path", root.path)).list_directory_response
    films = [entry for entry in listing.entries if entry.media_type == pb.MEDIA_TYPE_VIDEO]
    songs = [entry for entry in listing.entries if entry.media_type == pb.MEDIA_TYPE_AUDIO]
    check(films and songs, "no film or song in " + str([entry.path for entry in listing.entries]))
    film = films[0].path
    print("browse: %s holds %s" % (root.path, [entry.name for entry in listing.entries]), flush=True)

    metadata = client.request(lambda e: setattr(e.file_metadata_request, "path", film)).file_metadata_response
    check(metadata.error_message == "" and metadata.duration_seconds > 10, "metadata: " + metadata.error_message)
    check(len(metadata.subtitle_tracks) == 0, "the film has subtitles")

    # Thumbnails: without bounds the picture is 1x1; with bounds it fits them.
    def thumbnail(width, height):
        def fill(e):
            e.thumbnail_request.path = film
            e.thumbnail_request.offset_seconds = 1
            e.thumbnail_request.max_width = width
            e.thumbnail_request.max_height = height
            e.thumbnail_request.quality = 80
        answer = client.request(fill).thumbnail_response
        check(answer.error_message == "", "thumbnail: " + answer.error_message)
        return jpeg_size(answer.image_data)
    check(thumbnail(0, 0) == (1, 1), "an unbounded thumbnail is %s" % (thumbnail(0, 0),))
    bounded = thumbnail(80, 80)
    check(bounded[0] <= 80 and bounded[1] <= 80 and max(bounded) == 80, "a bounded thumbnail is %s" % (bounded,))
    print("thumbnails: unbounded 1x1, bounded %dx%d" % bounded, flush=True)

    # The default subtitle_track_index 0 names a track this film does not have.
    def default_start(e):
        e.start_playback_request.path = film
    refused = client.request(default_start).start_playback_response
    check(refused.error_message == "Invalid subtitle track index", "subtitle 0: " + refused.error_message)

    # Playback: answer, then the initialization, then frames and samples on one timeline.
    response, init, frames, samples, order = play(client, pb, film, 2.0)
    check(order[0] == "stream_initialization", "the first stream message is " + order[0])
    check(init.selected_video_codec == pb.VIDEO_CODEC_H264 and init.sps_nal and init.pps_nal, "no H.264 parameter sets")
    check(init.sample_rate == 48000 and init.channel_count == 2 and init.bits_per_sample == 32, "audio format")
    check(frames[0].sequence_number == 0 and frames[0].frame_type == pb.FRAME_TYPE_KEYFRAME, "first frame")
    check(frames[0].presentation_timestamp == 0.0, "the first frame is at %f" % frames[0].presentation_timestamp)
    check(abs(samples[0].presentation_timestamp) < 0.1, "the first samples are at %f" % samples[0].presentation_timestamp)
    check(all(len(s.audio_data) == 8 * s.sample_count for s in samples), "sample counts")

    def stop(e):
        e.stop_playback_request.session_id = response.session_id
    stopped = client.request(stop).stop_playback_response
    check(stopped.error_message == "" and stopped.final_position_seconds >= 2.0,
          "stop: %s at %f" % (stopped.error_message, stopped.final_position_seconds))
    again = client.request(stop).stop_playback_response
    check(again.error_message == "Session not found", "a second stop: " + again.error_message)
    print("video: %s order %s, stopped at %.2f s" % (response.session_id[:8], order[:3], stopped.final_position_seconds),
          flush=True)

    # An audio file: no picture size, 44.1 kHz, samples only.
    response, init, frames, samples, order = play(client, pb, songs[0].path, 0.5)
    check(response.video_width == 0 and response.video_height == 0, "an audio file has a picture size")
    check(order[0] == "stream_initialization" and init.sample_rate == 44100, "audio initialization")
    check(not frames, "video frames from an audio file")
    stopped = client.request(lambda e: setattr(e.stop_playback_request, "session_id", response.session_id))
    check(stopped.stop_playback_response.error_message == "", "audio stop")
    print("audio: %d messages from 0.0 s" % len(samples), flush=True)

    # HLS: the address names the HLS port and the session; the stream is an HLS playlist.
    def hls_start(e):
        e.start_playback_request.path = film
        e.start_playback_request.subtitle_track_index = -1
        e.start_playback_request.prefer_hls = True
    hls = client.request(hls_start, timeout=60).start_playback_response
    check(hls.error_message == "", "HLS start: " + hls.error_message)
    prefix, _, rest = hls.hls_url.partition("://")
    authority, _, resource = rest.partition("/")
    check(prefix == "http" and authority.endswith(":%d" % logged.hls_port), "hls_url " + hls.hls_url)
    check(resource == hls.session_id + "/playlist.m3u8", "hls_url " + hls.hls_url)
    # The client runs on the server's machine: the host in the address may be its .local name.
    status, _, playlist = http_exchange(options.host, logged.hls_port, "GET", "/" + resource)
    check(status == 200 and playlist.startswith(b"#EXTM3U") and b".ts" in playlist, "playlist %d" % status)
    stopped = client.request(lambda e: setattr(e.stop_playback_request, "session_id", hls.session_id))
    check(stopped.stop_playback_response.error_message == "", "HLS stop")
    print("hls: %s (host %s), playlist of %d bytes" % (resource[:8], authority, len(playlist)), flush=True)

    if logged.http_poll_port:
        poll(pb, options, logged.http_poll_port, film)

    # Envelopes that ask for nothing (an empty message, one of another type) get no answer and
    # leave the connection open.
    client.ws.send(b"")
    client.send(lambda e: None, pb.MESSAGE_TYPE_STREAM_CONTROL)
    listed = client.request(lambda e: setattr(e.list_directory_request, "path", "/"))
    check(listed.list_directory_response.error_message == "", "listing after ignored envelopes")
    print("ignored envelopes: connection still answers", flush=True)
    print("OK", flush=True)


if __name__ == "__main__":
    main()

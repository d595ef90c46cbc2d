#!/usr/bin/python3
"""An independent HTTP/2 server peer for the framing tests, built on Python's h2.

Listens on 127.0.0.1 (ephemeral port, printed as the first line of standard output),
accepts one connection and records what the client sends. When |expect1| bytes of DATA
have arrived on stream 1 and |expect3| on stream 3, it answers with a HEADERS frame and
|reply| bytes of DATA on stream 3, then a SETTINGS frame and a short DATA frame on stream 1,
waits for the client to close, and prints one JSON line describing what it received.
Header validation is off: the client's HEADERS frames carry an empty header block.
"""
import json
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings


def main():
    expect1, expect3, reply = (int(a) for a in sys.argv[1:4])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(10)
    print(srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    sock.settimeout(10)
    cfg = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                    normalize_inbound_headers=False, validate_outbound_headers=False)
    conn = h2.connection.H2Connection(config=cfg)
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())

    got = {"settings": {}, "window_updates": [], "headers_streams": [], "data": {"1": 0, "3": 0},
           "settings_acks": 0, "errors": []}
    data = {1: bytearray(), 3: bytearray()}
    answered = False
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError as e:
            got["errors"].append(str(e))
            break
        if not chunk:
            break
        try:
            events = conn.receive_data(chunk)
        except Exception as e:  # report the peer's complaint instead of dying silently
            got["errors"].append(repr(e))
            break
        for ev in events:
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                for k, v in ev.changed_settings.items():
                    got["settings"][str(int(k))] = v.new_value
            elif isinstance(ev, h2.events.WindowUpdated):
                got["window_updates"].append([ev.stream_id, ev.delta])
            elif isinstance(ev, h2.events.RequestReceived):
                got["headers_streams"].append(ev.stream_id)
            elif isinstance(ev, h2.events.DataReceived):
                data[ev.stream_id] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.SettingsAcknowledged):
                got["settings_acks"] += 1
        if not answered and len(data[1]) >= expect1 and len(data[3]) >= expect3:
            answered = True
            payload = bytes((i * 7) & 0xFF for i in range(reply))
            conn.send_headers(3, [(":status", "200")])
            step = conn.max_outbound_frame_size
            for off in range(0, len(payload), step):
                conn.send_data(3, payload[off:off + step])
            conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
            conn.send_headers(1, [(":status", "200")])
            conn.send_data(1, b"done")
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    got["data"] = {"1": data[1].hex(), "3": data[3].hex()}
    print(json.dumps(got), flush=True)


if __name__ == "__main__":
    main()

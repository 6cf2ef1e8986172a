#!/usr/bin/env python3
"""Plays one HLS address with hls.js in headless Chromium and keeps what hls.js hands the browser.

hls.js turns the transport-stream segments into fragmented MP4 and appends them to the page's
media source: this page keeps every appended piece, per track, and posts them here when playback
ends, so the caller can decode exactly the pictures and sound (with their times) that the browser
was given, and where playback started.

    hlsjs_capture.py HLS_JS_FILE URL OUTPUT_FOLDER [TIMEOUT_SECONDS]

Writes OUTPUT_FOLDER/video.mp4, OUTPUT_FOLDER/audio.mp4 and OUTPUT_FOLDER/report.json; serves the
page on 127.0.0.1 only.
"""
import http.server
import json
import os
import subprocess
import sys
import threading

PAGE = """<!doctype html><html><body><video id=v muted autoplay playsinline></video>
<script src="/hls.js"></script><script>
const url = %s;
const pieces = {audio: [], video: [], audiovideo: []};
const report = {startTime: null, firstFragment: null, events: [], ended: false};
const video = document.getElementById('v');
const hls = new Hls({debug: false});
hls.on(Hls.Events.BUFFER_APPENDING, (e, d) => { (pieces[d.type] || (pieces[d.type] = [])).push(d.data.slice()); });
hls.on(Hls.Events.FRAG_LOADED, (e, d) => {
  if (report.firstFragment === null) report.firstFragment = {sn: d.frag.sn, start: d.frag.start};
});
hls.on(Hls.Events.ERROR, (e, d) => { report.events.push('error ' + d.type + ' ' + d.details + ' fatal=' + d.fatal); });
video.addEventListener('playing', () => { if (report.startTime === null) report.startTime = video.currentTime; });
async function finish() {
  report.ended = video.ended;
  report.currentTime = video.currentTime;
  for (const [type, list] of Object.entries(pieces)) {
    if (list.length) await fetch('/piece/' + type, {method: 'POST', body: new Blob(list)});
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)});
}
video.addEventListener('ended', finish);
hls.on(Hls.Events.MANIFEST_PARSED, () => video.play());
hls.loadSource(url);
hls.attachMedia(video);
</script></body></html>"""


def main():
    hls_js, url, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 120
    os.makedirs(folder, exist_ok=True)
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == '/hls.js':
                body, kind = open(hls_js, 'rb').read(), 'application/javascript'
            else:
                body, kind = (PAGE % json.dumps(url)).encode(), 'text/html'
            self.send_response(200)
            self.send_header('Content-Type', kind)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers['Content-Length']))
            if self.path.startswith('/piece/'):
                with open(os.path.join(folder, self.path[len('/piece/'):] + '.mp4'), 'wb') as out:
                    out.write(body)
            elif self.path == '/report':
                with open(os.path.join(folder, 'report.json'), 'wb') as out:
                    out.write(body)
                done.set()
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = 'http://127.0.0.1:%d/' % server.server_address[1]
    browser = subprocess.Popen(
        ['chromium', '--headless=new', '--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
         '--user-data-dir=' + os.path.join(folder, 'profile'), page],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finished = done.wait(timeout)
    browser.kill()
    browser.wait()
    server.shutdown()
    sys.exit(0 if finished else 1)


if __name__ == '__main__':
    main()

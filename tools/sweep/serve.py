"""A local server for the online runs of tools/path-audit.sh: the files of a folder over HTTP
(GET and HEAD), and the download service's answer to its one call (a POST to /vxr/service, the
wire format of docs/transfers.md): the root URL http://127.0.0.1:PORT/base, whatever product is
asked for.

    python3 serve.py FOLDER PORT_FILE

The server listens on 127.0.0.1 at a port the kernel chooses, writes that port to PORT_FILE and
serves until it is ended by a signal.
"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.path != "/vxr/service":
            self.send_error(404)
            return
        root = "http://127.0.0.1:%d/base" % self.server.server_address[1]
        body = ('<?xml version="1.0" encoding="utf-8"?>'
                '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
                '<vxr:GetOnlinePackageRootURLResponse xmlns:vxr="urn:morva-vxr">'
                "<GetOnlinePackageRootURLResult>%s</GetOnlinePackageRootURLResult>"
                "</vxr:GetOnlinePackageRootURLResponse></soap:Body></soap:Envelope>" % root).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    with open(port_file, "w") as out:
        out.write("%d\n" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()

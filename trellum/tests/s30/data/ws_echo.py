# An HTTP server on loopback that answers every request with a JSON account
# of what it received: method, path, query, header fields in order, the
# body, and for multipart forms the fields and files as the framework
# parsed them. /upload reads the body as a stream and answers its size and
# SHA-1 without keeping it. With a certificate and key file it speaks TLS.
import hashlib, json, logging, sys
from flask import Flask, request, Response

app = Flask(__name__)
METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD']


def describe():
    raw = request.get_data(cache=True)
    out = {'method': request.method, 'path': request.path, 'query': request.query_string.decode('latin-1'),
           'headers': [[k, v] for k, v in request.headers.items()], 'body': raw.decode('utf-8', 'replace')}
    if request.mimetype == 'multipart/form-data':
        out['form'] = [[k, v] for k, v in request.form.items(multi=True)]
        out['files'] = [{'field': k, 'filename': f.filename, 'content_type': f.content_type,
                         'data': f.read().decode('utf-8', 'replace')} for k, f in request.files.items(multi=True)]
    return out


@app.route('/echo', methods=METHODS)
@app.route('/echo/<path:rest>', methods=METHODS)
def echo(rest=None):
    return Response(json.dumps(describe()), status=int(request.args.get('status', '200')),
                    mimetype='application/json')


@app.route('/upload', methods=['POST', 'PUT'])
def upload():
    h = hashlib.sha1()
    n = 0
    while True:
        chunk = request.stream.read(1 << 20)
        if not chunk:
            break
        h.update(chunk)
        n += len(chunk)
    return Response(json.dumps({'size': n, 'sha1': h.hexdigest(), 'type': request.headers.get('Content-Type', '')}),
                    mimetype='application/json')


if __name__ == '__main__':
    logging.getLogger('werkzeug').setLevel(logging.ERROR)
    tls = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else None
    app.run(host='127.0.0.1', port=int(sys.argv[1]), threaded=True, ssl_context=tls)

"""The test log collector itself: answer lists, hanging answers, control and records."""
import http.client
import json
import socket
import ssl
import subprocess

import pytest

from loggmottagare.loggmottagare import Loggmottagare


def _client(port, cafile, timeout=10.0):
    context = ssl.create_default_context(cafile=str(cafile))
    return http.client.HTTPSConnection("localhost", port, timeout=timeout, context=context)


def _post(port, cafile, path, body, headers=None, timeout=10.0):
    conn = _client(port, cafile, timeout)
    try:
        conn.request("POST", path, body=body, headers=headers or {})
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


@pytest.fixture
def collector(test_ca):
    c = Loggmottagare(test_ca.server_cert, test_ca.server_key).start()
    yield c
    c.stop()


def test_answers_follow_the_list_and_the_last_one_stays(collector, test_ca):
    collector.set_answers("503", "429", "200")
    statuses = [_post(collector.port, test_ca.ca_cert, "/api/ravlon/logg", json.dumps({"n": i}),
                      {"X-API-Key": "k", "Content-Type": "application/json"}) for i in range(4)]
    assert statuses == [503, 429, 200, 200]
    records = collector.records()
    assert [json.loads(r["body"])["n"] for r in records] == [0, 1, 2, 3]
    assert ["X-API-Key", "k"] in records[0]["headers"]


def test_a_hanging_answer_never_comes_but_the_batch_is_recorded(collector, test_ca):
    collector.set_answers("hang")
    with pytest.raises((socket.timeout, TimeoutError)):
        _post(collector.port, test_ca.ca_cert, "/api/ravlon/logg", b'{"rader":["a"]}', timeout=0.5)
    assert collector.batches() == [{"rader": ["a"]}]


def test_control_takes_known_answers_only(collector, test_ca):
    assert _post(collector.port, test_ca.ca_cert, "/kontroll/svar", b"200,418") == 400
    assert _post(collector.port, test_ca.ca_cert, "/kontroll/svar", b"401") == 204
    assert _post(collector.port, test_ca.ca_cert, "/api/ravlon/logg", b"{}") == 401


def test_the_command_line_collector_makes_its_ca_and_reports_its_port(tmp_path, tools_dir):
    proc = subprocess.Popen(["/usr/bin/python3", str(tools_dir / "loggmottagare" / "loggmottagare.py"),
                             "--make-ca", str(tmp_path / "ca"), "--svar", "400"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("port ")
        port = int(line.split()[1])
        assert _post(port, tmp_path / "ca" / "ca.pem", "/api/ravlon/logg", b"{}") == 400
        conn = _client(port, tmp_path / "ca" / "ca.pem")
        conn.request("GET", "/kontroll/batcher")
        assert json.loads(conn.getresponse().read())[0]["body"] == "{}"
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)

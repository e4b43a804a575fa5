"""The HTTP server as a real process on a free local port, spoken to with a real HTTP client,
and its page in a real headless browser."""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

httpx = pytest.importorskip("httpx")
pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

import zazeduru  # noqa: E402
from zazeduru._generation import continue_prompt, sample_seed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_PATH = os.pathsep.join(
    [p for p in sys.path if p and os.path.isdir(p) and not os.path.samefile(p, HERE)]
    + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

TINY_MODEL = ["--seq-len", "16", "--vocab-size", "48", "--embed-dim", "16", "--heads", "2",
              "--hidden-dim", "32", "--layers", "1", "--batch-size", "4", "--lr", "0.01"]
PROMPT = "the cat sat"


def tiny_corpus():
    subjects = ["the cat", "a dog", "the bird", "my friend", "the old man"]
    verbs = ["sat on", "looked at", "ran to", "slept by"]
    objects = ["the mat.", "the door.", "a tree.", "the river."]
    return "\n".join(f"{s} {v} {o}" for s in subjects for v in verbs for o in objects) + "\n"


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("serve")
    (root / "corpus.txt").write_text(tiny_corpus(), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    result = subprocess.run([sys.executable, "-m", "zazeduru", "train", "corpus.txt", "--out", "run",
                             "--epochs", "1", *TINY_MODEL], cwd=root, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return root / "run"


class ServerProcess:
    """`python -m zazeduru serve` on port 0; the port is read from its first stdout line."""

    def __init__(self, run, *options, cwd=None):
        env = dict(os.environ, PYTHONPATH=CHILD_PATH)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "zazeduru", "serve", str(run), "--port", "0", *options],
            cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._first_line(deadline=time.monotonic() + 120)
        assert line.startswith("serving on http://127.0.0.1:"), line + self.process.stderr.read()
        self.url = line.split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def _first_line(self, deadline):
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                return self.process.stdout.readline().strip()
            if self.process.poll() is not None:
                return "exited: " + self.process.stderr.read()
        return "no start line"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        stderr = self.process.stderr.read()
        assert "Traceback" not in stderr, stderr
        return stderr


@pytest.fixture(scope="module")
def server(run_dir):
    process = ServerProcess(run_dir, "--max-sessions", "2", "--max-queue", "16", "--max-tokens", "300",
                            "--max-prompt-tokens", "40", "--max-body-bytes", "4096", cwd="/")
    yield process
    process.stop()


@pytest.fixture(scope="module")
def client(server):
    with httpx.Client(base_url=server.url, timeout=60) as c:
        yield c


@pytest.fixture(scope="module")
def opened(run_dir):
    return zazeduru.open_run(run_dir)


def complete(client, **body):
    response = client.post("/v1/completions", json={"prompt": PROMPT, **body})
    assert response.status_code == 200, response.text
    return response.json()


def stream_events(client, **body):
    """The JSON payloads of one streamed completion (the [DONE] marker checked and dropped)."""
    events = []
    with client.stream("POST", "/v1/completions", json={"prompt": PROMPT, "stream": True, **body}) as r:
        assert r.status_code == 200 and r.headers["content-type"].startswith("text/event-stream")
        for line in r.iter_lines():
            if line:
                assert line.startswith("data: ")
                events.append(line[len("data: "):])
    assert events[-1] == "[DONE]"
    return [json.loads(e) for e in events[:-1]]


def test_open_run_from_another_directory_and_its_checks(run_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run = zazeduru.open_run(run_dir)
    assert run.model.vocab_size() == run.tokenizer.vocab_size() and run.config["model"]["embed_dim"] == 16
    assert zazeduru.BPETokenizer.load(str(run_dir / "tokenizer.bpe")).vocab_size() == run.tokenizer.vocab_size()
    broken = tmp_path / "broken"
    shutil.copytree(run_dir, broken)
    with open(broken / "model.kvrw", "r+b") as handle:
        handle.seek(200)
        byte = handle.read(1)
        handle.seek(200)
        handle.write(bytes([byte[0] ^ 1]))
    with pytest.raises(zazeduru.RunError, match="checksum"):
        zazeduru.open_run(broken)
    state = json.loads((run_dir / "state.json").read_text())
    state["files"].pop("model.kvrw")
    state["pending"] = {}
    (broken / "state.json").write_text(json.dumps(state))
    with pytest.raises(zazeduru.RunError, match="holds no record of model.kvrw"):
        zazeduru.open_run(broken)
    os.remove(broken / "state.json")
    with pytest.raises(zazeduru.RunError, match="cannot be verified"):
        zazeduru.open_run(broken)


def test_completions_models_health_and_page(client, opened):
    for temperature in (0.0, 0.8):
        body = complete(client, max_tokens=20, temperature=temperature, seed=7)
        (choice,) = body["choices"]
        assert body["object"] == "text_completion" and body["model"] == "run"
        assert choice["finish_reason"] == "length" and choice["index"] == 0
        assert body["usage"]["completion_tokens"] == 20
        assert body["usage"]["prompt_tokens"] == len(opened.tokenizer.encode(PROMPT))
        # The same tokens as the library's continuation with the same settings.
        assert choice["text"] == continue_prompt(opened.model, opened.tokenizer, PROMPT, 20, temperature,
                                                 seed=7)
    models = client.get("/v1/models").json()
    assert [m["id"] for m in models["data"]] == ["run"] and models["data"][0]["context_length"] > 0
    health = client.get("/health").json()
    assert health["status"] == "ok" and health["active_sessions"] == 0
    page = client.get("/")
    assert page.status_code == 200 and "<textarea" in page.text and "/v1/completions" in page.text


def test_streaming_n_and_stop_strings(client):
    plain = complete(client, max_tokens=40, temperature=0.0)["choices"][0]["text"]
    events = stream_events(client, max_tokens=40, temperature=0.0)
    pieces = [e["choices"][0]["text"] for e in events if e["choices"]]
    assert "".join(pieces) == plain and len([p for p in pieces if p]) > 1
    assert events[-2]["choices"][0]["finish_reason"] == "length"
    assert events[-1]["usage"]["completion_tokens"] == 40

    many = complete(client, max_tokens=12, temperature=0.9, seed=5, n=3)["choices"]
    assert [c["index"] for c in many] == [0, 1, 2]
    for index, choice in enumerate(many):
        single = complete(client, max_tokens=12, temperature=0.9, seed=sample_seed(index, 5))
        assert choice["text"] == single["choices"][0]["text"]
    streamed = stream_events(client, max_tokens=12, temperature=0.9, seed=5, n=3)
    for index, choice in enumerate(many):
        assert "".join(e["choices"][0]["text"] for e in streamed
                       if e["choices"] and e["choices"][0]["index"] == index) == choice["text"]

    # A stop string cuts the text before it, streamed or not, even across token borders.
    stop = plain[6:9]
    cut = plain[:plain.find(stop)]
    for stops in (stop, [stop, "\u2603never"]):
        body = complete(client, max_tokens=40, temperature=0.0, stop=stops)
        assert body["choices"][0] == {"text": cut, "index": 0, "logprobs": None, "finish_reason": "stop"}
        events = stream_events(client, max_tokens=40, temperature=0.0, stop=stops)
        assert "".join(e["choices"][0]["text"] for e in events if e["choices"]) == cut
        assert events[-2]["choices"][0]["finish_reason"] == "stop"


BAD_REQUESTS = [
    # (name, raw body or JSON object, status, part of the error message)
    ("bad JSON", b"{not json", 400, "not valid JSON"),
    ("not an object", [1, 2], 400, "must be a JSON object"),
    ("no prompt", {}, 400, "'prompt' is required"),
    ("prompt type", {"prompt": 5}, 400, "'prompt' must be string or array"),
    ("prompt array of two", {"prompt": ["a", "b"]}, 400, "array of one string"),
    ("empty prompt", {"prompt": ""}, 400, "'prompt' must not be empty"),
    ("prompt too long", {"prompt": "the cat sat on the mat. " * 20}, 400, "accepts at most 40"),
    ("max_tokens type", {"prompt": "a", "max_tokens": "5"}, 400, "'max_tokens' must be integer"),
    ("max_tokens float", {"prompt": "a", "max_tokens": 5.0}, 400, "'max_tokens' must be integer"),
    ("negative max_tokens", {"prompt": "a", "max_tokens": -1}, 400, "'max_tokens' must be between 0 and 300"),
    ("huge max_tokens", {"prompt": "a", "max_tokens": 10**12}, 400, "'max_tokens' must be between 0 and 300"),
    ("temperature bool", {"prompt": "a", "temperature": True}, 400, "'temperature' must be integer or number"),
    ("negative temperature", {"prompt": "a", "temperature": -0.5}, 400, "finite number >= 0"),
    ("NaN temperature", b'{"prompt": "a", "temperature": NaN}', 400, "finite number >= 0"),
    ("top_p zero", {"prompt": "a", "top_p": 0}, 400, "'top_p' must be greater than 0"),
    ("negative top_k", {"prompt": "a", "top_k": -2}, 400, "'top_k' must be between"),
    ("negative seed", {"prompt": "a", "seed": -5}, 400, "'seed' must be between 0 and 4294967295"),
    ("n zero", {"prompt": "a", "n": 0}, 400, "'n' must be between 1 and 8"),
    ("stop of numbers", {"prompt": "a", "stop": [1]}, 400, "'stop' must be a string or an array"),
    ("empty stop", {"prompt": "a", "stop": [""]}, 400, "'stop' must be a string or an array"),
    ("stream type", {"prompt": "a", "stream": "yes"}, 400, "'stream' must be boolean"),
    ("unknown field", {"prompt": "a", "echo": True}, 400, "unknown or unsupported field 'echo'"),
    ("other model", {"prompt": "a", "model": "gpt-4"}, 404, "is not served here"),
    ("body too large", {"prompt": "a" * 5000}, 413, "larger than 4096 bytes"),
]


@pytest.mark.parametrize("name, body, status, message", BAD_REQUESTS, ids=[r[0] for r in BAD_REQUESTS])
def test_bad_requests_get_a_json_error(client, name, body, status, message):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    response = client.post("/v1/completions", content=raw, headers={"Content-Type": "application/json"})
    assert response.status_code == status, response.text
    error = response.json()["error"]
    assert message in error["message"] and "Traceback" not in response.text


def test_wrong_paths_and_methods_get_json_errors(client):
    for method, path, status in [("GET", "/v1/nothing", 404), ("GET", "/v1/completions", 405),
                                 ("DELETE", "/health", 405)]:
        response = client.request(method, path)
        assert response.status_code == status and "message" in response.json()["error"]


def test_concurrent_clients_get_the_tokens_of_sequential_runs(server, client):
    requests = [dict(max_tokens=30 + i, temperature=0.0 if i % 3 == 0 else 0.9, seed=100 + i,
                     stream=bool(i % 2)) for i in range(10)]

    def ask(c, request):
        if request["stream"]:
            return "".join(e["choices"][0]["text"] for e in stream_events(c, **request) if e["choices"])
        return complete(c, **request)["choices"][0]["text"]

    expected = [ask(client, r) for r in requests]
    results = [None] * len(requests)
    barrier = threading.Barrier(len(requests))

    def worker(i):
        with httpx.Client(base_url=server.url, timeout=120) as c:
            barrier.wait(timeout=60)
            results[i] = ask(c, requests[i])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert results == expected


def _wait_for_health(client, condition, what):
    for _ in range(600):  # at most about a minute
        health = client.get("/health").json()
        if condition(health):
            return health
        time.sleep(0.1)
    pytest.fail(f"the server never reported {what}: {health}")


def test_stream_arrives_early_disconnect_stops_the_session_and_a_full_queue_is_refused(run_dir):
    # One session slot, one place in the queue, a short wait allowed in it.
    server = ServerProcess(run_dir, "--max-sessions", "1", "--max-queue", "1", "--queue-timeout", "3",
                           "--max-tokens", "1000000")
    try:
        with httpx.Client(base_url=server.url, timeout=60) as control:
            # A stream far longer than the socket buffers, read only up to its first event:
            # the server then waits on the unread socket with the session still open.
            raw = socket.create_connection(("127.0.0.1", server.port))
            body = json.dumps({"prompt": PROMPT, "stream": True, "max_tokens": 1000000}).encode()
            raw.sendall(b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            received = b""
            while b"data: {" not in received:
                chunk = raw.recv(4096)
                assert chunk, received
                received += chunk
            assert received.startswith(b"HTTP/1.1 200")
            health = _wait_for_health(control, lambda h: h["active_sessions"] == 1, "the open stream")
            assert health["completed"] == 0  # the first event came before the generation ended

            # The slot is taken: the next request waits in the queue, the one after is refused.
            waiting = {}
            thread = threading.Thread(target=lambda: waiting.update(
                r=control.post("/v1/completions", json={"prompt": PROMPT, "max_tokens": 3})))
            thread.start()
            _wait_for_health(control, lambda h: h["queued"] == 1, "a queued request")
            full = control.post("/v1/completions", json={"prompt": PROMPT, "max_tokens": 3})
            assert full.status_code == 429 and full.json()["error"]["code"] == "queue_full"
            thread.join(timeout=60)
            assert waiting["r"].status_code == 503 and waiting["r"].json()["error"]["code"] == "queue_timeout"

            # The client goes away: its session stops and the slot serves the next request.
            raw.close()
            health = _wait_for_health(control, lambda h: h["active_sessions"] == 0, "the stopped session")
            assert health["cancelled"] == 1
            ok = control.post("/v1/completions", json={"prompt": PROMPT, "max_tokens": 3})
            assert ok.status_code == 200
    finally:
        server.stop()


def _chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def test_page_streams_the_text_in_a_headless_browser(server, tmp_path):
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    if _chromium() is None or shutil.which("chromedriver") is None:
        pytest.skip("Debian's chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = _chromium()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1000,900"):
        options.add_argument(flag)
    # The browser runs uninstrumented even when this suite runs under the sanitizers.
    clean = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    service = webdriver.ChromeService(executable_path=shutil.which("chromedriver"), env=clean)
    browser = webdriver.Chrome(options=options, service=service)
    try:
        browser.set_page_load_timeout(60)
        browser.get(server.url + "/")
        WebDriverWait(browser, 30).until(lambda b: "context" in b.find_element(By.ID, "model").text)
        prompt = browser.find_element(By.ID, "prompt")
        prompt.clear()
        prompt.send_keys("the old man")
        for field, value in (("max_tokens", "300"), ("temperature", "0.7"), ("seed", "3")):
            element = browser.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        # The length of the generated text at every change the page renders: streamed text
        # shows partial lengths on the way. (How many depends on how the browser batches
        # the events, which a busy machine changes, so only a few are required.)
        browser.execute_script("""
            window.lengths = [];
            new MutationObserver(() => {
                const text = document.getElementById('generated');
                if (text) window.lengths.push(text.textContent.length);
            }).observe(document.getElementById('output'), {subtree: true, childList: true, characterData: true});
        """)
        browser.find_element(By.ID, "generate").click()
        WebDriverWait(browser, 60).until(lambda b: "finished" in b.find_element(By.ID, "status").text)
        text = browser.find_element(By.ID, "generated").get_attribute("textContent")
        partial = {n for n in browser.execute_script("return window.lengths") if 0 < n < len(text)}
        assert text and len(partial) >= 3, sorted(partial)
        assert "finished (length)" in browser.find_element(By.ID, "status").text
        shot = os.environ.get("ZAZEDURU_SCREENSHOT") or str(tmp_path / "page.png")
        assert browser.save_screenshot(shot) and os.path.getsize(shot) > 1000
    finally:
        browser.quit()

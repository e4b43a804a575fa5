"""Serving figures: the session against one cached generate() call, and a load run against
`python -m zazeduru serve` with concurrent streaming clients.

    python bench/bench_serve.py                      # both parts, a small run trained here
    python bench/bench_serve.py --run RUN            # the load run against an existing run
    python bench/bench_serve.py --requests 400 --clients 8 --max-tokens 48

Part 1 streams 1,000 tokens through a GenerationSession (one Python call per token) and
times it beside one generate() call of 1,000 tokens on the same model and settings.
Part 2 starts the server as a real process on a free local port, once with 1 engine thread
and once with 2, and sends the requests from concurrent clients (each a thread with its
own HTTP connection, streaming). It reports requests, errors, p50/p95 time to the first
token and per-token latency (per request, the mean gap between its streamed tokens after
the first), and aggregate tokens/s.
Each run is bounded by --deadline seconds.
"""

import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def percentile(values, q):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, int(round(q / 100 * (len(ordered) - 1)))))
    return ordered[k]


def session_versus_generate(tokens=1000, repeats=3):
    import _zazeduru as z
    model = z.LanguageModel(256, tokens + 24, 64, 4, 256, 2, True)
    prompt = list(range(1, 9))
    config = z.GenerationConfig()
    config.max_new_tokens = tokens
    config.temperature = 0.8
    best_generate = best_session = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        generated = z.tensor_to_int64(z.generate(model, z.tensor(prompt), config))[len(prompt):]
        best_generate = min(best_generate, time.perf_counter() - start)
        start = time.perf_counter()
        streamed = [token for token in z.GenerationSession(model, prompt, config)]
        best_session = min(best_session, time.perf_counter() - start)
        assert streamed == generated, "the session and generate() disagree"
    print(f"session vs generate ({tokens} tokens, model 256/{tokens + 24}/64/4/256/2, best of {repeats}):")
    print(f"  generate() {best_generate:.3f} s   session {best_session:.3f} s   "
          f"ratio {best_session / best_generate:.3f}")
    return best_session / best_generate


def train_small_run(directory):
    corpus = os.path.join(directory, "corpus.txt")
    subjects = ["the cat", "a dog", "the bird", "my friend", "the old man", "a child"]
    verbs = ["sat on", "looked at", "ran to", "slept by", "walked past"]
    objects = ["the mat.", "the door.", "a tree.", "the river.", "the hill."]
    with open(corpus, "w", encoding="utf-8") as handle:
        handle.write("\n".join(f"{s} {v} {o}" for s in subjects for v in verbs for o in objects) + "\n")
    run = os.path.join(directory, "run")
    subprocess.run([sys.executable, "-m", "zazeduru", "train", corpus, "--out", run, "--epochs", "1",
                    "--seq-len", "64", "--vocab-size", "128", "--embed-dim", "64", "--heads", "4",
                    "--hidden-dim", "128", "--layers", "2", "--batch-size", "8"],
                   check=True, capture_output=True, text=True, timeout=600)
    return run


def start_server(run, threads, clients):
    process = subprocess.Popen(
        [sys.executable, "-m", "zazeduru", "--threads", str(threads), "serve", run, "--port", "0",
         "--max-sessions", str(clients), "--max-queue", str(4 * clients)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.5)
        if ready:
            line = process.stdout.readline().strip()
            if line.startswith("serving on "):
                return process, line.split()[-1]
        if process.poll() is not None:
            raise SystemExit("the server did not start: " + process.stderr.read())
    process.kill()
    raise SystemExit("the server did not start within 120 s")


def load_run(run, threads, requests, clients, max_tokens, deadline):
    import httpx
    process, url = start_server(run, threads, clients)
    first_token, gaps, tokens, errors = [], [], [0], []
    lock = threading.Lock()
    counter = iter(range(requests))
    stop_at = time.monotonic() + deadline

    def client(worker):
        with httpx.Client(base_url=url, timeout=httpx.Timeout(60.0)) as session:
            for index in counter:
                if time.monotonic() > stop_at:
                    with lock:
                        errors.append("deadline")
                    continue
                body = {"prompt": "the old man", "max_tokens": max_tokens, "temperature": 0.8,
                        "seed": index, "stream": True}
                try:
                    start = time.perf_counter()
                    first = last = None
                    seen = 0
                    with session.stream("POST", "/v1/completions", json=body) as response:
                        if response.status_code != 200:
                            raise RuntimeError(f"status {response.status_code}")
                        for line in response.iter_lines():
                            if not line.startswith("data: {"):
                                continue
                            event = json.loads(line[6:])
                            if "usage" in event:
                                seen = event["usage"]["completion_tokens"]
                            if not event["choices"] or not event["choices"][0]["text"]:
                                continue
                            now = time.perf_counter()
                            if first is None:
                                first = now
                            last = now
                    with lock:
                        first_token.append(first - start)
                        # Events reach the client in bursts (several per read), so the
                        # per-token figure is each request's mean gap after its first token.
                        if seen > 1:
                            gaps.append((last - first) / (seen - 1))
                        tokens[0] += seen
                except Exception as error:  # noqa: BLE001 - counted and reported
                    with lock:
                        errors.append(f"{type(error).__name__}: {error}")

    start = time.perf_counter()
    workers = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=deadline + 120)
    wall = time.perf_counter() - start
    process.terminate()
    process.wait(timeout=30)
    done = len(first_token)
    print(f"load run, {threads} engine thread(s): {done + len(errors)} requests from {clients} clients, "
          f"{len(errors)} errors, {wall:.1f} s")
    print(f"  time to first token p50 {1000 * percentile(first_token, 50):.1f} ms, "
          f"p95 {1000 * percentile(first_token, 95):.1f} ms")
    print(f"  per-token latency   p50 {1000 * percentile(gaps, 50):.2f} ms, "
          f"p95 {1000 * percentile(gaps, 95):.2f} ms")
    print(f"  aggregate {tokens[0]} tokens, {tokens[0] / wall:.0f} tokens/s"
          + (f"; mean time to first token {1000 * statistics.mean(first_token):.1f} ms" if first_token else ""))
    if errors:
        print("  errors: " + "; ".join(sorted(set(errors))[:5]))
    return len(errors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--run", help="run directory to serve (default: train a small one)")
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--max-tokens", type=int, default=32)
    parser.add_argument("--deadline", type=float, default=300.0, help="seconds per load run")
    parser.add_argument("--skip-session", action="store_true")
    args = parser.parse_args()
    if not args.skip_session:
        session_versus_generate()
    with tempfile.TemporaryDirectory() as directory:
        run = args.run or train_small_run(directory)
        failures = sum(load_run(run, threads, args.requests, args.clients, args.max_tokens, args.deadline)
                       for threads in (1, 2))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

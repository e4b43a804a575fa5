"""HTTP serving of a trained run: OpenAI-style completions (``python -m zazeduru serve RUN``).

Endpoints: ``POST /v1/completions`` (``stream: true`` answers with server-sent events, one
``data: {json}`` chunk per token and a final ``data: [DONE]``), ``GET /v1/models``,
``GET /health`` and a small page at ``/``. Needs the optional packages of
``pip install 'zazeduru[serve]'`` (Starlette and Uvicorn).

Every request gets its own GenerationSession on the one shared model; tokens are computed
in worker threads with the interpreter lock released. What a client controls is bounded:
body size, prompt tokens, max_tokens, n, stop strings, concurrent sessions and the queue
in front of them (429 when the queue is full, 503 after waiting too long in it). A client
that goes away stops its session after the token being computed.
"""

import json
import math
import time
import uuid
from dataclasses import dataclass
from importlib import resources

import _zazeduru as native

from zazeduru._generation import sample_seed

try:
    import anyio
    from starlette.applications import Starlette
    from starlette.requests import ClientDisconnect
    from starlette.responses import HTMLResponse, JSONResponse, StreamingResponse
    from starlette.routing import Route
except ImportError as _error:  # pragma: no cover - depends on the installation
    raise ImportError("serving needs the optional packages of pip install 'zazeduru[serve]' "
                      f"(Starlette and Uvicorn): {_error}") from None


@dataclass
class Limits:
    max_sessions: int = 2         # sessions generating at the same time
    max_queue: int = 16           # requests waiting for a session slot
    queue_timeout: float = 30.0   # seconds a request may wait in the queue (then 503)
    max_body_bytes: int = 65536
    max_prompt_tokens: int = 1024
    max_tokens: int = 1024        # limit on a request's max_tokens
    max_n: int = 8
    max_stop: int = 4             # stop strings per request
    max_stop_length: int = 64     # characters per stop string


class RequestError(Exception):
    def __init__(self, status, message, param=None, code=None, kind="invalid_request_error"):
        super().__init__(message)
        self.status, self.message, self.param, self.code, self.kind = status, message, param, code, kind

    def response(self):
        body = {"error": {"message": self.message, "type": self.kind, "param": self.param,
                          "code": self.code}}
        headers = {"Retry-After": "1"} if self.status in (429, 503) else None
        return JSONResponse(body, status_code=self.status, headers=headers)


# name: (accepted types, default). bool is excluded from the numbers explicitly.
FIELDS = {
    "prompt": ((str, list), None),
    "model": ((str,), None),
    "max_tokens": ((int,), 16),
    "temperature": ((int, float), 1.0),
    "top_p": ((int, float), 1.0),
    "top_k": ((int,), 0),
    "seed": ((int, type(None)), None),
    "stop": ((str, list, type(None)), None),
    "n": ((int,), 1),
    "stream": ((bool,), False),
}


@dataclass
class Completion:
    prompt: str
    prompt_ids: list
    max_tokens: int
    temperature: float
    top_p: float
    top_k: int
    seed: object
    stop: list
    n: int
    stream: bool


def parse_request(body, run_name, tokenizer, limits):
    """The validated settings of a completion request (RequestError for the first fault)."""
    try:
        data = json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise RequestError(400, f"the request body is not valid JSON ({error})") from None
    if not isinstance(data, dict):
        raise RequestError(400, "the request body must be a JSON object")
    for name in data:
        if name not in FIELDS:
            raise RequestError(400, f"unknown or unsupported field {name!r} (accepted: "
                               f"{', '.join(FIELDS)})", param=name, code="unknown_field")
    values = {}
    for name, (types, default) in FIELDS.items():
        if name not in data:
            if name == "prompt":
                raise RequestError(400, "the field 'prompt' is required", param=name)
            values[name] = default
            continue
        value = data[name]
        if (isinstance(value, bool) and bool not in types) or not isinstance(value, types):
            expected = " or ".join("null" if t is type(None) else
                                   {"str": "string", "list": "array", "int": "integer",
                                    "float": "number", "bool": "boolean"}[t.__name__]
                                   for t in types)
            raise RequestError(400, f"{name!r} must be {expected}", param=name, code="invalid_type")
        values[name] = value

    if values["model"] is not None and values["model"] != run_name:
        raise RequestError(404, f"the model {values['model']!r} is not served here (this server "
                           f"serves {run_name!r})", param="model", code="model_not_found")
    prompt = values["prompt"]
    if isinstance(prompt, list):
        # The array form of the field: one prompt only.
        if len(prompt) != 1 or not isinstance(prompt[0], str):
            raise RequestError(400, "'prompt' must be a string (or an array of one string)",
                               param="prompt", code="invalid_type")
        prompt = prompt[0]
    if not prompt:
        raise RequestError(400, "'prompt' must not be empty", param="prompt")
    try:
        ids = tokenizer.encode(prompt)
    except (RuntimeError, ValueError) as error:
        raise RequestError(400, f"the prompt cannot be encoded ({error})", param="prompt") from None
    if not ids:
        raise RequestError(400, "the prompt encodes to no tokens", param="prompt")
    if len(ids) > limits.max_prompt_tokens:
        raise RequestError(400, f"the prompt is {len(ids)} tokens long; this server accepts at "
                           f"most {limits.max_prompt_tokens}", param="prompt",
                           code="prompt_too_long")
    _in_range(values, "max_tokens", 0, limits.max_tokens)
    _in_range(values, "n", 1, limits.max_n)
    _in_range(values, "top_k", 0, 2**31 - 1)
    temperature = float(values["temperature"])
    if not math.isfinite(temperature) or temperature < 0:
        raise RequestError(400, "'temperature' must be a finite number >= 0", param="temperature")
    top_p = float(values["top_p"])
    if not 0 < top_p <= 1:
        raise RequestError(400, "'top_p' must be greater than 0 and at most 1", param="top_p")
    if values["seed"] is not None:
        _in_range(values, "seed", 0, 2**32 - 1)
    stop = values["stop"]
    stop = [] if stop is None else [stop] if isinstance(stop, str) else stop
    if len(stop) > limits.max_stop or not all(isinstance(s, str) and 0 < len(s) <= limits.max_stop_length
                                              for s in stop):
        raise RequestError(400, f"'stop' must be a string or an array of at most {limits.max_stop} "
                           f"non-empty strings of at most {limits.max_stop_length} characters",
                           param="stop")
    return Completion(prompt=prompt, prompt_ids=ids, max_tokens=values["max_tokens"],
                      temperature=temperature, top_p=top_p, top_k=values["top_k"],
                      seed=values["seed"], stop=stop, n=values["n"], stream=values["stream"])


def _in_range(values, name, low, high):
    if not low <= values[name] <= high:
        raise RequestError(400, f"{name!r} must be between {low} and {high}", param=name)


class StopScanner:
    """Cuts a stream of text at the first stop string. Text that could still be the start of
    a stop string is held back until the next piece decides."""

    def __init__(self, stops):
        self.stops = stops
        self.text = ""
        self.sent = 0
        self.stopped = False

    def feed(self, piece):
        """The text that may be sent now; sets `stopped` at a stop string."""
        self.text += piece
        if not self.stops:
            return self._release(len(self.text))
        start = max(0, self.sent - max(len(s) for s in self.stops))
        found = [i for i in (self.text.find(s, start) for s in self.stops) if i >= 0]
        if found:
            self.stopped = True
            return self._release(min(found))
        hold = 0
        for s in self.stops:
            for k in range(min(len(s) - 1, len(self.text) - self.sent), 0, -1):
                if self.text.endswith(s[:k]):
                    hold = max(hold, k)
                    break
        return self._release(len(self.text) - hold)

    def flush(self):
        return self._release(len(self.text))

    def _release(self, end):
        out = self.text[self.sent:end]
        self.sent = max(self.sent, end)
        if self.stopped:
            self.text = self.text[:end]
        return out


class Admission:
    """At most max_sessions requests generate at once; at most max_queue wait for a slot."""

    def __init__(self, limits):
        self.limits = limits
        self.slots = anyio.Semaphore(limits.max_sessions)
        self.waiting = 0
        self.active = 0

    async def acquire(self):
        if self.slots.value == 0 and self.waiting >= self.limits.max_queue:
            raise RequestError(429, "the server is busy: the queue of waiting requests is full; "
                               "try again shortly", code="queue_full", kind="rate_limit_error")
        self.waiting += 1
        try:
            with anyio.move_on_after(self.limits.queue_timeout) as scope:
                await self.slots.acquire()
        finally:
            self.waiting -= 1
        if scope.cancel_called:
            raise RequestError(503, f"no generation slot became free within "
                               f"{self.limits.queue_timeout:g} s; try again later",
                               code="queue_timeout", kind="server_error")
        self.active += 1

    def release(self):
        self.active -= 1
        self.slots.release()


class Server:
    def __init__(self, run, limits=None):
        self.run = run
        self.limits = limits or Limits()
        self.admission = Admission(self.limits)
        # Worker threads compute the tokens; one per session slot.
        self.threads = anyio.CapacityLimiter(self.limits.max_sessions)
        self.created = int(time.time())
        self.counts = {"completed": 0, "cancelled": 0, "rejected": 0, "failed": 0}
        self.page = resources.files("zazeduru").joinpath("static/index.html").read_text("utf-8")
        self.app = Starlette(routes=[
            Route("/", self.index, methods=["GET"]),
            Route("/health", self.health, methods=["GET"]),
            Route("/v1/models", self.models, methods=["GET"]),
            Route("/v1/completions", self.completions, methods=["POST"]),
        ], exception_handlers={Exception: self._internal_error, 404: self._not_found,
                               405: self._not_allowed})

    # ------------------------------------------------------------------ small endpoints

    async def index(self, request):
        return HTMLResponse(self.page)

    async def health(self, request):
        return JSONResponse({"status": "ok", "model": self.run.name,
                             "active_sessions": self.admission.active,
                             "queued": self.admission.waiting, **self.counts})

    async def models(self, request):
        model = self.run.model
        return JSONResponse({"object": "list", "data": [{
            "id": self.run.name, "object": "model", "created": self.created, "owned_by": "zazeduru",
            "context_length": model.max_seq_len(), "vocab_size": model.vocab_size()}]})

    async def _internal_error(self, request, error):
        self.counts["failed"] += 1
        return RequestError(500, f"internal error ({type(error).__name__})", kind="server_error").response()

    async def _not_found(self, request, error):
        return RequestError(404, f"no such endpoint: {request.url.path}", code="not_found").response()

    async def _not_allowed(self, request, error):
        return RequestError(405, f"{request.method} is not allowed on {request.url.path}",
                            code="method_not_allowed").response()

    # ------------------------------------------------------------------ completions

    async def _read_body(self, request):
        limit = self.limits.max_body_bytes
        declared = request.headers.get("content-length")
        if declared is not None and declared.isdigit() and int(declared) > limit:
            raise RequestError(413, f"the request body is larger than {limit} bytes",
                               code="body_too_large")
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > limit:
                raise RequestError(413, f"the request body is larger than {limit} bytes",
                                   code="body_too_large")
        return bytes(body)

    async def completions(self, request):
        try:
            body = await self._read_body(request)
            settings = parse_request(body, self.run.name, self.run.tokenizer, self.limits)
            await self.admission.acquire()
        except RequestError as error:
            self.counts["rejected"] += 1
            return error.response()
        except ClientDisconnect:
            return JSONResponse({}, status_code=400)
        ident = "cmpl-" + uuid.uuid4().hex
        if settings.stream:
            outcome = {"finished": False}
            return _SlotResponse(self._stream(settings, ident, request, outcome),
                                 lambda: self._end_stream(outcome), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})
        try:
            choices, produced = [], 0
            for index in range(settings.n):
                text, count, reason = "", 0, "length"
                async for piece, count, reason in self._choice(settings, index, request):
                    text += piece
                produced += count
                choices.append({"text": text, "index": index, "logprobs": None,
                                "finish_reason": reason})
        except _Disconnected:
            self.counts["cancelled"] += 1
            return JSONResponse({}, status_code=499)
        finally:
            self.admission.release()
        self.counts["completed"] += 1
        return JSONResponse({"id": ident, "object": "text_completion", "created": int(time.time()),
                             "model": self.run.name, "choices": choices,
                             "usage": self._usage(settings, produced)})

    def _usage(self, settings, produced):
        prompt = len(settings.prompt_ids)
        return {"prompt_tokens": prompt, "completion_tokens": produced,
                "total_tokens": prompt + produced}

    def _end_stream(self, outcome):
        self.admission.release()
        self.counts["completed" if outcome["finished"] else "cancelled"] += 1

    async def _stream(self, settings, ident, request, outcome):
        try:
            produced = 0
            for index in range(settings.n):
                count, reason = 0, "length"
                async for piece, count, reason in self._choice(settings, index, request):
                    if piece:
                        yield _event(self._chunk(ident, index, piece, None))
                produced += count
                yield _event(self._chunk(ident, index, "", reason))
            yield _event({"id": ident, "object": "text_completion", "created": int(time.time()),
                          "model": self.run.name, "choices": [],
                          "usage": self._usage(settings, produced)})
            yield "data: [DONE]\n\n"
            outcome["finished"] = True
        except _Disconnected:
            pass

    def _chunk(self, ident, index, text, reason):
        return {"id": ident, "object": "text_completion", "created": int(time.time()),
                "model": self.run.name,
                "choices": [{"text": text, "index": index, "logprobs": None, "finish_reason": reason}]}

    async def _choice(self, settings, index, request):
        """Yields (text, tokens so far, finish reason) per token of one choice; the seed of
        choice i is derived from the request's seed as the command line derives sample i's."""
        config = native.GenerationConfig()
        config.max_new_tokens = settings.max_tokens
        config.temperature = settings.temperature
        config.top_k = settings.top_k
        config.top_p = settings.top_p
        config.seed = sample_seed(index, settings.seed)
        session = native.GenerationSession(self.run.model, settings.prompt_ids, config)
        tokenizer = self.run.tokenizer
        scanner = StopScanner(settings.stop)
        count = 0

        def step():
            token = next(session, None)
            return None if token is None else tokenizer.decode([token])

        while True:
            piece = await anyio.to_thread.run_sync(step, limiter=self.threads)
            if piece is None:
                yield scanner.flush(), count, "length"
                return
            count += 1
            out = scanner.feed(piece)
            if scanner.stopped:
                yield out, count, "stop"
                return
            yield out, count, None if count < settings.max_tokens else "length"
            if request is not None and await request.is_disconnected():
                raise _Disconnected()


class _Disconnected(Exception):
    pass


class _SlotResponse(StreamingResponse):
    """A streamed answer that gives its session slot back however the response ends:
    completed, client gone (even before the first chunk), or failed."""

    def __init__(self, content, release, **options):
        super().__init__(content, **options)
        self._release = release

    async def __call__(self, scope, receive, send):
        try:
            await super().__call__(scope, receive, send)
        finally:
            self._release()


def _event(payload):
    return f"data: {json.dumps(payload, ensure_ascii=False)}\n\n"


def make_app(run, limits=None):
    """The ASGI application serving `run` (a zazeduru.Run)."""
    return Server(run, limits).app


def serve(run, host="127.0.0.1", port=8000, limits=None, ready=None):
    """Serves until interrupted. The socket is bound before `ready(host, port)` is called
    with the actual port (port 0 picks a free one)."""
    import socket

    import uvicorn

    limits = limits or Limits()
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    bound = sock.getsockname()[1]
    # Connections beyond what the queue can hold are refused by uvicorn with 503.
    config = uvicorn.Config(make_app(run, limits), log_level="warning", access_log=False,
                            limit_concurrency=limits.max_sessions + limits.max_queue + 8,
                            timeout_keep_alive=5)
    server = uvicorn.Server(config)
    if ready is not None:
        ready(host, bound)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
    return 0


def describe(host, port):
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}"


__all__ = ["Limits", "make_app", "serve", "parse_request", "StopScanner", "RequestError",
           "describe"]

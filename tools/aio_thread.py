"""One background asyncio loop shared by the in-process relay and viewers, so that plain
(synchronous) test code can drive them."""

import asyncio
import threading

_lock = threading.Lock()
_loop = None


def loop():
    """The shared loop, started on first use in a daemon thread."""
    global _loop
    with _lock:
        if _loop is None:
            _loop = asyncio.new_event_loop()
            ready = threading.Event()

            def run():
                asyncio.set_event_loop(_loop)
                _loop.call_soon(ready.set)
                _loop.run_forever()

            threading.Thread(target=run, name="aio", daemon=True).start()
            ready.wait()
        return _loop


def run(coro, timeout=None):
    """Runs a coroutine on the shared loop and returns its result."""
    return asyncio.run_coroutine_threadsafe(coro, loop()).result(timeout)


def call(fn, *args):
    """Runs a plain function on the loop's thread (for state owned by the loop)."""
    loop().call_soon_threadsafe(fn, *args)

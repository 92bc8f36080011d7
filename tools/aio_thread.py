"""One background asyncio loop shared by the in-process relay and viewers, so that plain
(synchronous) test code can drive them."""

import asyncio
import concurrent.futures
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
            if not ready.wait(timeout=30):
                raise TimeoutError("the background event loop did not start within 30 s")
        return _loop


def run(coro, timeout=30):
    """Runs a coroutine on the shared loop and returns its result; raises TimeoutError naming
    the coroutine when it has not finished within `timeout` seconds (it is then cancelled)."""
    name = getattr(coro, "__qualname__", repr(coro))
    future = asyncio.run_coroutine_threadsafe(coro, loop())
    try:
        return future.result(timeout)
    except concurrent.futures.TimeoutError:
        if future.done():
            raise  # the coroutine's own time-out
        future.cancel()
        raise TimeoutError(f"{name} did not finish within {timeout} s") from None


def call(fn, *args):
    """Runs a plain function on the loop's thread (for state owned by the loop)."""
    loop().call_soon_threadsafe(fn, *args)

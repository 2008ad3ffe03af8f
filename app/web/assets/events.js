// The page's event stream, in a worker of its own: an open stream then does not hold the page's
// loading open, so browsers that wait for the network to go quiet (a headless one printing the
// page, say) still see it finish. Each event goes to the page as {type, data}.
"use strict";

const events = new EventSource("/api/v1/events");
events.onopen = () => postMessage({ type: "open" });
events.onerror = () => postMessage({ type: "error" });
events.onmessage = (event) => postMessage({ type: "message", data: event.data });
for (const type of ["deleted", "cleared"]) events.addEventListener(type, (event) => postMessage({ type, data: event.data }));

// Preloaded into Node test peers: Node 18 (Debian 12's own) has Web Crypto only as
// require("node:crypto").webcrypto, while the MCP SDK and server-everything use the global `crypto`
// that Node 19 and later provide.
if (typeof globalThis.crypto === "undefined") {
  Object.defineProperty(globalThis, "crypto", {
    value: require("node:crypto").webcrypto,
    writable: true,
    configurable: true,
    enumerable: false,
  });
}

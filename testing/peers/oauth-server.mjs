// A real OAuth 2.0 authorisation server for tests, built on the MCP SDK's auth router, with a
// streamable-HTTP MCP server behind bearer authentication in the same process. It approves every
// authorisation at once (the "browser" is the test), issues refresh tokens and rotates them.
//
// Options:
//   --log FILE            append one JSON line per request it handles (authorize, token, register)
//   --deny                answer every authorisation with error=access_denied
//   --no-register         offer no dynamic client registration
//   --register-secret     registered clients get a client secret
//   --client ID[:SECRET]  a client known in advance (any loopback redirect to /callback)
//   --prm-root-only       serve the protected-resource metadata only at the root location
//   --scopes "A B"        scopes_supported (default "mcp:tools offline.access"); "" for none
//   --prm-scopes "A B"    scopes_supported of the protected-resource metadata alone ("" leaves
//                         the member out); by default the same as --scopes
//   --prm-root-origin     serve the protected-resource metadata only at the root location, naming
//                         the origin as the resource
//   --prm-challenge-only  no metadata at the well-known locations; the 401's WWW-Authenticate
//                         names where it is (/meta/mcp-resource)
//   --challenge-scope S   the 401's WWW-Authenticate names scope S
//   --lifetime KIND       expires_in as an integer (default), "string" ("3600") or "float" (3600.0)
//   --register-method M   registered clients get a secret and token_endpoint_auth_method M
//                         (client_secret_post or client_secret_basic), which /token enforces
//   --step-up S           calling the tool "write" needs scope S: a token without it gets 403
//                         with Bearer error="insufficient_scope" naming its scopes and S
//   --step-up-never       with --step-up, the 403 comes whatever the token's scopes
import crypto from "node:crypto";
import fs from "node:fs";
import express from "express";
import { mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidGrantError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const flag = (name) => args.includes(name);

const logFile = opt("--log");
const log = (entry) => {
  const line = JSON.stringify(entry) + "\n";
  if (logFile) fs.appendFileSync(logFile, line);
  else process.stderr.write(line);
};

const scopesSupported = (opt("--scopes") ?? "mcp:tools offline.access").split(" ").filter(Boolean);
const prmScopes = opt("--prm-scopes") !== undefined ? opt("--prm-scopes").split(" ").filter(Boolean) : undefined;
const registerMethod = opt("--register-method");
const lifetime = opt("--lifetime") ?? "integer";
const ACCESS_SECONDS = 3600;

class Clients {
  constructor() {
    this.clients = new Map();
  }
  async getClient(id) {
    return this.clients.get(id);
  }
  add(info) {
    this.clients.set(info.client_id, info);
    return info;
  }
}

const clients = new Clients();
if (!flag("--no-register")) {
  clients.registerClient = async (info) => {
    log({ at: "register", body: info });
    if ((flag("--register-secret") || registerMethod) && !info.client_secret) {
      info = { ...info, client_secret: crypto.randomBytes(16).toString("hex"), client_secret_expires_at: 0 };
    }
    if (registerMethod) info = { ...info, token_endpoint_auth_method: registerMethod };
    return clients.add(info);
  };
}
const known = opt("--client");
if (known) {
  const [id, secret] = known.split(":");
  clients.add({
    client_id: id,
    client_secret: secret || undefined,
    redirect_uris: ["http://localhost/callback", "http://127.0.0.1/callback"],
    token_endpoint_auth_method: secret ? "client_secret_post" : "none",
  });
}

const token = () => crypto.randomBytes(24).toString("base64url");

// Auto-approving provider with refresh tokens that rotate on every use.
class Provider {
  constructor() {
    this.codes = new Map(); // code -> {client, params}
    this.access = new Map(); // token -> {clientId, scopes, resource, expiresAt}
    this.refresh = new Map(); // token -> {clientId, scopes, resource}
  }
  get clientsStore() {
    return clients;
  }
  async authorize(client, params, res) {
    log({
      at: "authorize",
      client_id: client.client_id,
      redirect_uri: params.redirectUri,
      scopes: params.scopes,
      state: params.state,
      code_challenge: params.codeChallenge,
      resource: params.resource?.href,
      query: res.req.query,
    });
    const target = new URL(params.redirectUri);
    if (flag("--deny")) {
      target.searchParams.set("error", "access_denied");
    } else {
      const code = token();
      this.codes.set(code, { client, params });
      target.searchParams.set("code", code);
    }
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    res.redirect(302, target.href);
  }
  async challengeForAuthorizationCode(client, code) {
    const entry = this.codes.get(code);
    if (!entry || entry.client.client_id !== client.client_id) throw new InvalidGrantError("unknown code");
    return entry.params.codeChallenge;
  }
  issue(clientId, scopes, resource) {
    const a = token();
    const r = token();
    this.access.set(a, { clientId, scopes, resource, expiresAt: Math.floor(Date.now() / 1000) + ACCESS_SECONDS });
    this.refresh.set(r, { clientId, scopes, resource });
    const expires = lifetime === "string" ? String(ACCESS_SECONDS) : ACCESS_SECONDS;
    return { access_token: a, token_type: "bearer", expires_in: expires, refresh_token: r, scope: scopes.join(" ") };
  }
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const entry = this.codes.get(code);
    if (!entry || entry.client.client_id !== client.client_id) throw new InvalidGrantError("unknown code");
    this.codes.delete(code);
    if (redirectUri !== undefined && redirectUri !== entry.params.redirectUri) throw new InvalidGrantError("redirect_uri differs");
    return this.issue(client.client_id, entry.params.scopes, resource?.href ?? entry.params.resource?.href);
  }
  async exchangeRefreshToken(client, refreshToken, scopes, resource) {
    const entry = this.refresh.get(refreshToken);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown refresh token");
    this.refresh.delete(refreshToken);
    return this.issue(client.client_id, scopes ?? entry.scopes, resource?.href ?? entry.resource);
  }
  async verifyAccessToken(t) {
    const entry = this.access.get(t);
    if (!entry) throw new InvalidTokenError("unknown token");
    return { token: t, clientId: entry.clientId, scopes: entry.scopes, expiresAt: entry.expiresAt, resource: entry.resource ? new URL(entry.resource) : undefined };
  }
}

const provider = new Provider();
const app = express();

// What the token endpoint receives, before the SDK handles it (the verifier is checked by the SDK;
// the log records whether it matches the challenge of the code).
app.use("/token", express.urlencoded({ extended: false }), async (req, res, next) => {
  const body = { ...req.body };
  // Basic credentials: form-encoded id and secret (RFC 6749, 2.3.1).
  let basic;
  const auth = req.headers.authorization ?? "";
  if (auth.toLowerCase().startsWith("basic ")) {
    const pair = Buffer.from(auth.slice(6), "base64").toString("utf8");
    const at = pair.indexOf(":");
    const dec = (s) => decodeURIComponent(s.replace(/\+/g, " "));
    basic = { id: dec(pair.slice(0, at)), secret: dec(pair.slice(at + 1)) };
  }
  const entry = provider.codes.get(body.code);
  let verifierMatches;
  if (entry && body.code_verifier) {
    const digest = crypto.createHash("sha256").update(body.code_verifier).digest("base64url");
    verifierMatches = digest === entry.params.codeChallenge;
  }
  log({ at: "token", body, authorization: basic ? "basic" : auth ? "present" : "absent", basic_id: basic?.id, verifier_matches: verifierMatches });
  if (lifetime === "float") {
    const json = res.json.bind(res);
    res.json = (obj) => {
      if (obj && typeof obj.expires_in === "number") {
        res.type("application/json");
        return res.send(JSON.stringify(obj).replace(/"expires_in":(\d+)/, '"expires_in":$1.0'));
      }
      return json(obj);
    };
  }
  // A client authenticates only by the method it was registered with.
  const client = await clients.getClient(basic?.id ?? body.client_id);
  const method = client?.token_endpoint_auth_method;
  const refuse = () => res.status(401).json({ error: "invalid_client", error_description: "wrong client authentication" });
  if (method === "client_secret_basic") {
    if (!basic || body.client_secret !== undefined) return refuse();
    req.body = { ...req.body, client_id: basic.id, client_secret: basic.secret };
  } else if (basic) {
    return refuse();
  }
  next();
});

const server = app.listen(Number(process.env.PORT || 0), "127.0.0.1", () => {
  const port = server.address().port;
  const issuer = new URL(`http://127.0.0.1:${port}/`);
  const resource = new URL(`http://127.0.0.1:${port}/mcp`);
  const router = mcpAuthRouter({
    provider,
    issuerUrl: issuer,
    resourceServerUrl: resource,
    scopesSupported,
    authorizationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
  });
  const prm = (name) => {
    const doc = { resource: name, authorization_servers: [issuer.href] };
    const scopes = prmScopes ?? scopesSupported;
    if (scopes.length > 0) doc.scopes_supported = scopes;
    return doc;
  };
  if (prmScopes !== undefined || flag("--prm-root-origin") || flag("--prm-challenge-only")) {
    const inPath = !flag("--prm-root-origin") && !flag("--prm-challenge-only");
    const atRoot = flag("--prm-root-origin");
    app.get("/.well-known/oauth-protected-resource/mcp", (_req, res) =>
      inPath ? res.json(prm(resource.href)) : res.status(404).end());
    app.get("/.well-known/oauth-protected-resource", (_req, res) =>
      atRoot ? res.json(prm(issuer.href)) : res.status(404).end());
    app.get("/meta/mcp-resource", (_req, res) => res.json(prm(resource.href)));
  }
  if (flag("--prm-root-only")) {
    // Answer the path-specific location with 404 before the router serves it.
    app.use("/.well-known/oauth-protected-resource/mcp", (_req, res) => res.status(404).end());
    app.get("/.well-known/oauth-protected-resource", (_req, res) =>
      res.json({ resource: resource.href, authorization_servers: [issuer.href], scopes_supported: scopesSupported }));
  }
  app.use(router);

  const resourceMetadataUrl = flag("--prm-challenge-only")
    ? `http://127.0.0.1:${port}/meta/mcp-resource`
    : `http://127.0.0.1:${port}/.well-known/oauth-protected-resource/mcp`;
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl });
  const challengeScope = opt("--challenge-scope");
  if (challengeScope) {
    app.post("/mcp", (req, res, next) => {
      if (req.headers.authorization) return next();
      res.set("WWW-Authenticate", `Bearer error="invalid_token", resource_metadata="${resourceMetadataUrl}", scope="${challengeScope}"`);
      res.status(401).json({ error: "invalid_token" });
    });
  }
  const stepUp = opt("--step-up");
  if (stepUp) {
    app.post("/mcp", bearer, express.json(), (req, res, next) => {
      const call = req.body;
      if (call?.method !== "tools/call" || call?.params?.name !== "write") return next();
      const scopes = req.auth?.scopes ?? [];
      if (scopes.includes(stepUp) && !flag("--step-up-never")) return next();
      const wanted = [...new Set([...scopes, stepUp])].join(" ");
      log({ at: "insufficient_scope", scopes });
      res.set("WWW-Authenticate", `Bearer error="insufficient_scope", scope="${wanted}", resource_metadata="${resourceMetadataUrl}", error_description="needs ${stepUp}"`);
      res.status(403).json({ error: "insufficient_scope" });
    });
  }
  app.post("/mcp", bearer, express.json(), async (req, res) => {
    const mcp = new McpServer({ name: "oauth-test-server", version: "1.0.0" });
    mcp.registerTool("whoami", { description: "Names the client the token was issued to" }, async (extra) => ({
      content: [{ type: "text", text: extra.authInfo?.clientId ?? "" }],
    }));
    mcp.registerTool("ping", { description: "Answers pong" }, async () => ({ content: [{ type: "text", text: "pong" }] }));
    if (stepUp) {
      mcp.registerTool("write", { description: "Answers with the token's scopes" }, async (extra) => ({
        content: [{ type: "text", text: (extra.authInfo?.scopes ?? []).join(" ") }],
      }));
    }
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on("close", () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  app.all("/mcp", (_req, res) => res.status(405).end());
  process.stderr.write(`oauth-server on ${issuer.href}\n`);
});

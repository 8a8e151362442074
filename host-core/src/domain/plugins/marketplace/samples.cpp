/*
 * Holds the sources of two sample plug-ins as text and packs them into archives in memory on
 * request. Each archive gets a manifest, a main script and a panel page; the page is put together
 * from a shared head, the sample's own body and a shared appearance script. The ids and versions
 * stand both in the manifests and in the two lookup functions, so a version bump has to change all
 * of these together, or an archive would be found under one version and declare another.
 */
#include "domain/plugins/marketplace/marketplace.hpp"
#include "domain/plugins/package/package.hpp"

namespace host::plugins::marketplace {
namespace {

// The command id "hello.open" and the tool name "echo_text" appear again in the main script, which
// registers them at run time; a rename has to be made in both texts. The "main" and "panel" paths
// must likewise match the file names packed by sample_package_archive.
constexpr std::string_view kHelloManifest = R"~({
  "schemaVersion": 1,
  "id": "demo.hello",
  "name": "Hello",
  "version": "0.2.0",
  "description": "Official sample plugin with panel, command, and echo tool.",
  "author": "yorl-work",
  "main": "main.js",
  "ui": {
    "panel": "renderer/index.html",
    "width": 420,
    "height": 320,
    "title": "Hello Plugin"
  },
  "contributes": {
    "commands": [
      {
        "id": "hello.open",
        "title": "Hello: Open Panel",
        "keywords": [
          "hello",
          "demo"
        ],
        "category": "Demo"
      }
    ],
    "agentTools": [
      {
        "name": "echo_text",
        "description": "Echo text back to the agent",
        "risk": "low",
        "schema": {
          "type": "object",
          "properties": {
            "text": {
              "type": "string"
            }
          },
          "required": [
            "text"
          ]
        }
      }
    ],
    "settings": [
      {
        "key": "greeting",
        "type": "string",
        "default": "Hello from marketplace",
        "title": "Greeting"
      }
    ]
  },
  "permissions": [
    "ui.panel",
    "agent.tool.register",
    "notify"
  ]
})~";

// Settings are read once in onLoad and held by the command's closure; an empty or missing greeting
// falls back to the manifest's default text. The tool tests for undefined rather than truth, so a
// text of 0 is echoed as "0" while a missing one gives an empty string. onUnload takes back both
// registrations by the same names that onLoad used.
constexpr std::string_view kHelloMain = R"~(module.exports = {
  async onLoad() {
    const settings = await kiv.plugin.getSettings();
    await kiv.commands.register({
      id: "hello.open",
      title: "Hello: Open Panel",
      keywords: ["hello", "demo"],
      run: async () => {
        await kiv.ui.openPanel({ title: "Hello Plugin" });
        const greeting = settings && settings.greeting ? String(settings.greeting) : "";
        await kiv.ui.showToast(greeting || "Hello from marketplace");
      },
    });
    await kiv.agent.registerTool({
      name: "echo_text",
      description: "Echo text back to the agent",
      risk: "low",
      schema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
      execute: async (args) => ({
        ok: true,
        echo: args && args.text !== undefined ? String(args.text) : "",
        pluginId: kiv.plugin.getId(),
      }),
    });
  },
  async onUnload() {
    await kiv.commands.unregister("hello.open");
    await kiv.agent.unregisterTool("echo_text");
  },
};
)~";

// The permissions cover the main script and the panel page together: the page's buttons use
// network, external links and clipboard writing, while the script registers the tool and sends a
// notification. Both touch workspace files. A new host call in either text may need its permission
// added here.
constexpr std::string_view kNotesManifest = R"~({
  "schemaVersion": 1,
  "id": "demo.workspace-notes",
  "name": "Workspace Notes",
  "version": "0.1.0",
  "description": "Read/write workspace notes and fetch remote snippets with explicit high-risk grants.",
  "author": "yorl-work",
  "main": "main.js",
  "ui": {
    "panel": "renderer/index.html",
    "width": 480,
    "height": 420,
    "title": "Workspace Notes"
  },
  "contributes": {
    "commands": [
      {
        "id": "notes.open",
        "title": "Notes: Open Panel",
        "keywords": [
          "notes",
          "workspace"
        ],
        "category": "Productivity"
      }
    ],
    "agentTools": [
      {
        "name": "save_note",
        "description": "Append a note to NOTES.md in the workspace",
        "risk": "high",
        "schema": {
          "type": "object",
          "properties": {
            "text": {
              "type": "string"
            }
          },
          "required": [
            "text"
          ]
        }
      }
    ]
  },
  "permissions": [
    "ui.panel",
    "fs.read.workspace",
    "fs.write.workspace",
    "net.fetch",
    "shell.openExternal",
    "clipboard.read",
    "clipboard.write",
    "notify",
    "agent.tool.register"
  ]
})~";

// save_note rewrites the whole file: it reads the old text, cuts trailing whitespace and adds one
// list line. Old text "# Notes\n\n- a\n\n" with the note " b " gives "# Notes\n\n- a\n- b\n"; when
// the read fails or yields nothing, the result is "# Notes\n\n- b\n". The raw literal passes \n
// and \s on to JavaScript unchanged, which a normal C++ string would not.
constexpr std::string_view kNotesMain = R"~(const NOTE_FILE = "NOTES.md";

module.exports = {
  async onLoad() {
    await kiv.commands.register({
      id: "notes.open",
      title: "Notes: Open Panel",
      keywords: ["notes", "workspace"],
      run: async () => {
        await kiv.ui.openPanel({ title: "Workspace Notes" });
      },
    });
    await kiv.agent.registerTool({
      name: "save_note",
      description: "Append a note to NOTES.md in the workspace",
      risk: "high",
      schema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
      execute: async (args) => {
        const text = String((args && args.text) || "").trim();
        let old = "";
        try {
          old = await kiv.fs.readText(NOTE_FILE);
        } catch (_) {
          old = "";
        }
        const line = "- " + text;
        const content = old ? old.replace(/\s+$/, "") + "\n" + line + "\n" : "# Notes\n\n" + line + "\n";
        await kiv.fs.writeText(NOTE_FILE, content);
        await kiv.ui.notify({ title: "Note saved", body: text.slice(0, 80) });
        return { ok: true, path: NOTE_FILE, bytes: content.length };
      },
    });
  },
  async onUnload() {
    await kiv.commands.unregister("notes.open");
    await kiv.agent.unregisterTool("save_note");
  },
};
)~";

// Leaves the body element open for page() to close. The dark colours are the default and
// data-base="light" overrides them, so the page is dark until the appearance script has run. The
// top padding adds the host's title bar height to 12px: a 30px bar gives 42px, and without the
// variable it stays 12px.
constexpr std::string_view kPageHead = R"~(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="kiv-plugin-chrome" content="v2">
<style>
:root { --bg: #181818; --surface: #212121; --text: #ffffff; --muted: #a0a0a0; }
:root[data-base="light"] { --bg: #ffffff; --surface: #f9f9f9; --text: #1a1c1f; --muted: #5d5d5d; }
body { margin: 0; padding: calc(var(--kiv-plugin-titlebar-height, 0px) + 12px) 12px 12px; background: var(--bg);
  color: var(--text); font-family: system-ui, sans-serif; }
.card { background: var(--surface); border-radius: 8px; padding: 12px; }
.muted { color: var(--muted); }
textarea { width: 100%; min-height: 200px; box-sizing: border-box; }
</style>
</head>
<body>
)~";

// A base other than light or dark, a rejected call or a missing bridge all lead to the system's
// colour preference. The script declares bridge as a top-level const, which classic scripts of one
// page share, so a body script must not declare that name again. The ~ in the literal's delimiter
// is needed because the text contains dark)" and a plain raw string would end there.
constexpr std::string_view kPageAppearance = R"~(<script>
const bridge = window.pluginBridge;
function applyAppearance(appearance) {
  const base = appearance && appearance.base;
  if (base === "light" || base === "dark") {
    document.documentElement.dataset.base = base;
  } else {
    const dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    document.documentElement.dataset.base = dark ? "dark" : "light";
  }
}
if (bridge) {
  bridge.invoke("app.getAppearance", {}).then(applyAppearance, () => applyAppearance(null));
  bridge.on("appearance:changed", applyAppearance);
} else {
  applyAppearance(null);
}
</script>
)~";

// The bridge is looked up at the click, so without a host the page still opens and the button does
// nothing.
constexpr std::string_view kHelloBody = R"~(<div class="card">
<h1>Hello Plugin</h1>
<p class="muted">Isolated marketplace panel with host bridge.</p>
<button id="ping">Toast Ping</button>
</div>
<script>
document.getElementById("ping").addEventListener("click", () => {
  if (window.pluginBridge) window.pluginBridge.invoke("ui.showToast", { message: "Hello panel bridge" });
});
</script>
)~";

// Without a bridge, call() rejects and load() falls back to a bare heading. load() runs last
// because it uses the constants area and call, which cannot be read before their declarations have
// run. Reload picks up notes that save_note has added to the file; Save writes the whole text
// area. Fetch changes just the text area: a trimmed answer "hi" with status 200 becomes "hi", an
// empty line and a comment naming the status, and reaches the file on Save.
constexpr std::string_view kNotesBody = R"~(<div class="card">
<p class="muted">High-risk demo: workspace files, clipboard, network, external links.</p>
<textarea id="notes" placeholder="Workspace NOTES.md"></textarea>
<div>
<button id="reload">Reload</button>
<button id="save">Save</button>
<button id="copy">Copy</button>
<button id="fetch">Fetch sample</button>
<button id="docs">Open docs</button>
</div>
</div>
<script>
const SAMPLE_URL = "https://example.com/";
const area = document.getElementById("notes");
const call = (method, args) => (window.pluginBridge ? window.pluginBridge.invoke(method, args) : Promise.reject());
async function load() {
  try {
    area.value = await call("fs.readText", { path: "NOTES.md" });
  } catch (_) {
    area.value = "# Notes\n\n";
  }
}
document.getElementById("reload").onclick = load;
document.getElementById("save").onclick = async () => {
  await call("fs.writeText", { path: "NOTES.md", content: area.value });
  await call("ui.showToast", { message: "Saved NOTES.md" });
};
document.getElementById("copy").onclick = async () => {
  await call("clipboard.writeText", { text: area.value });
  await call("ui.showToast", { message: "Copied to clipboard" });
};
document.getElementById("fetch").onclick = async () => {
  const answer = await call("net.fetch", { url: SAMPLE_URL, method: "GET", timeoutMs: 8000 });
  area.value = String((answer && answer.text) || "").trim() + "\n\n<!-- fetched status " + (answer && answer.status) + " -->";
};
document.getElementById("docs").onclick = () => call("shell.openExternal", { url: SAMPLE_URL });
load();
</script>
)~";

// The body's own script runs before the appearance script, so it cannot rely on data-base being
// set. Each body has to close the elements it opens, since just body and html are closed here.
std::string page(std::string_view body) {
  return std::string(kPageHead) + std::string(body) + std::string(kPageAppearance) + "</body>\n</html>\n";
}

}  // namespace

// The view refers to a constant that lives as long as the program, so callers may keep it.
// Versions are compared as plain text: "0.2" does not find "0.2.0".
std::optional<std::string_view> sample_manifest(std::string_view id, std::string_view version) {
  if (id == "demo.hello" && version == "0.2.0") return kHelloManifest;
  if (id == "demo.workspace-notes" && version == "0.1.0") return kNotesManifest;
  return std::nullopt;
}

// The zip is built anew on each call and returned as raw bytes in a string, which may contain zero
// bytes, so its size must be used rather than a terminator.
std::optional<std::string> sample_package_archive(std::string_view id, std::string_view version) {
  if (id == "demo.hello" && version == "0.2.0")
    return package::build_stored_zip({{"manifest.json", std::string(kHelloManifest)},
                                      {"main.js", std::string(kHelloMain)},
                                      {"renderer/index.html", page(kHelloBody)}});
  if (id == "demo.workspace-notes" && version == "0.1.0")
    return package::build_stored_zip({{"manifest.json", std::string(kNotesManifest)},
                                      {"main.js", std::string(kNotesMain)},
                                      {"renderer/index.html", page(kNotesBody)}});
  return std::nullopt;
}

}  // namespace host::plugins::marketplace

"""The stand-in node: v2ray as a VLESS server on 127.0.0.1, and the engine
document that connects through it, built the way the backend builds one.

The node sends every connection it carries to the stand-in site (freedom's
"redirect"), so a page fetched from an address that only exists inside the
tunnel arrives only when the adapter, the engine and the node all carried it;
its access log names each destination it was asked for."""
import json
import os
import subprocess

NODE_ID = "6f6e2a3c-1d4b-4e8f-9a7d-2c5b8e1f0e2e"


def v2ray_command(v2ray, config):
    """v2ray 4 takes -config; v2ray 5 has the command word "run"."""
    try:
        version = subprocess.run([v2ray, "version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        version = ""
    if version.startswith("V2Ray 5"):
        return [v2ray, "run", "-c", config]
    return [v2ray, "-config", config]


def write_config(folder, port, site_port):
    path = os.path.join(folder, "node.json")
    config = {
        "log": {"loglevel": "warning", "access": os.path.join(folder, "node-access.log")},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vless",
                      "settings": {"clients": [{"id": NODE_ID}], "decryption": "none"}}],
        "outbounds": [{"protocol": "freedom", "settings": {"redirect": f"127.0.0.1:{site_port}"}}],
    }
    with open(path, "w") as f:
        json.dump(config, f)
    return path


def access_log(folder):
    path = os.path.join(folder, "node-access.log")
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def document(template_path, port):
    """Global mode's document for this node, as the backend serves it: the
    template's common part, its "global" routing, the node's outbound in place
    of the one tagged "proxy"."""
    with open(template_path) as f:
        template = json.load(f)
    doc = template["common"]
    doc["routing"] = template["routing"]["global"]
    outbound = {"protocol": "vless", "tag": "proxy",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": port,
                                        "users": [{"id": NODE_ID, "encryption": "none"}]}]}}
    doc["outbounds"] = [outbound if o.get("tag") == "proxy" else o for o in doc["outbounds"]]
    doc["dns"]["queryStrategy"] = "UseIPv4"
    return json.dumps(doc)

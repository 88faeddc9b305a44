// The built-in root routing template and the data it is executed with.
#include <string>

#include "agent/root/root.h"

namespace quorel::agent::root {

namespace {

// One route's block: the group's header, accounting namespace (and domain
// key), the request fields written for the group's program, and the switch
// to the group's label. The label name is an identifier, written bare.
#define ROOT_ROUTE_BODY                                     \
  "\t\tunset req.http.X-QController-HostNoPort;\n"           \
  "\t\tset req.http.X-QCLGroup-Name = \"{{.QCLGroupName}}\";\n" \
  "\t\taccounting.set_namespace(\"qg_{{.QCLGroupID}}\");\n"  \
  "{{- if $.DomainStats}}\n"                                 \
  "\t\taccounting.add_keys(\"dom_{{.DomainID}}\");\n"        \
  "{{- end}}\n"                                              \
  "\t\tfieldkit.init(req);\n"                                \
  "\t\tfieldkit.write_req0();\n"                             \
  "\t\treturn (qcl({{.Label}}));\n"                          \
  "\t}\n"

constexpr std::string_view kRootQCLTemplate =
    "# DO NOT EDIT!\n"
    "# ----------------------------------------\n"
    "# root.qcl is automatically generated.\n"
    "# All changes will be overwritten.\n"
    "\n"
    "qcl 4.1;\n"
    "\n"
    "import file;\n"
    "import std;\n"
    "import accounting;\n"
    "import pathkit;\n"
    "import fieldkit;\n"
    "\n"
    "# backend default none;\n"
    "backend default {\n"
    "\t.host = \"0:0\";\n"
    "}\n"
    "\n"
    "include \"traffic_router_health.qcl\";\n"
    "\n"
    "sub qcl_init {\n"
    "{{- range .Namespaces}}\n"
    "\taccounting.create_namespace(\"qg_{{.}}\");\n"
    "{{- end}}\n"
    "\tnew acme = file.init(\"{{.AcmeDir}}\");\n"
    "}\n"
    "\n"
    "sub qcl_recv {\n"
    "\tif (req.url ~ \"^/\\.well-known/acme-challenge/\") {\n"
    "\t\tset req.backend_hint = acme.backend();\n"
    "\t\treturn (pass);\n"
    "\t}\n"
    "\n"
    "\t# The host without a trailing port, in lower case.\n"
    "\tset req.http.X-QController-HostNoPort = std.tolower(regsub(req.http.Host, \":[0-9]+$\", \"\"));\n"
    "{{- if ne .BaseHostNoPort \"\"}}\n"
    "\n"
    "\t# Addressed to the agent's base URL: the first path segment names the host.\n"
    "\tif (req.http.X-QController-HostNoPort == \"{{.BaseHostNoPort}}\") {\n"
    "\t\tset req.http.X-QController-HostNoPort = std.tolower(pathkit.url_get(0, 0, leading_slash=FALSE, "
    "trailing_slash=FALSE));\n"
    "\t\tset req.http.Host = req.http.X-QController-HostNoPort;\n"
    "\t\tset req.http.X-Routed-For = \"{{.BaseHost}}\";\n"
    "\t\tpathkit.url_delete_range(0, 0);\n"
    "\t\tpathkit.write();\n"
    "\t}\n"
    "{{- end}}\n"
    "\n"
    "\tset req.http.X-Agent-Name = \"{{.AgentName}}\";\n"
    "\n"
    "\tif (req.url ~ \"^/\\.well-known/acme-challenge/\") {\n"
    "\t\tset req.backend_hint = acme.backend();\n"
    "\t\treturn (pass);\n"
    "\t}\n"
    "{{- range .Routes}}\n"
    "\n"
    "\tif (req.http.X-QController-HostNoPort == \"{{.Host}}\") {\n" ROOT_ROUTE_BODY
    "{{- end}}\n"
    "\n"
    "\t# Wildcards, checked after exact so exact wins. Longest suffix first.\n"
    "{{- range .WildcardRoutes}}\n"
    "\n"
    "\tif (req.http.X-QController-HostNoPort ~ \"{{.SuffixRegex}}\") {\n" ROOT_ROUTE_BODY
    "{{- end}}\n"
    "\n"
    "\treturn (synth(404));\n"
    "}\n"
    "\n"
    "sub qcl_synth {\n"
    "\tunset resp.http.Server;\n"
    "\tunset resp.http.X-Quorel;\n"
    "\treturn (deliver);\n"
    "}\n";

#undef ROOT_ROUTE_BODY

using tmpl::FieldDef;
using tmpl::Value;

const FieldDef<Route> kRouteFields[] = {
    {"Label", [](const Route& r) -> Value { return r.Label; }},
    {"Host", [](const Route& r) -> Value { return r.Host; }},
    {"QCLGroupID", [](const Route& r) -> Value { return r.QCLGroupID; }},
    {"QCLGroupName", [](const Route& r) -> Value { return r.QCLGroupName; }},
    {"DomainID", [](const Route& r) -> Value { return r.DomainID; }},
};

const FieldDef<WildcardRoute> kWildcardRouteFields[] = {
    {"Label", [](const WildcardRoute& r) -> Value { return r.Label; }},
    {"Suffix", [](const WildcardRoute& r) -> Value { return r.Suffix; }},
    {"SuffixRegex", [](const WildcardRoute& r) -> Value { return r.SuffixRegex; }},
    {"QCLGroupID", [](const WildcardRoute& r) -> Value { return r.QCLGroupID; }},
    {"QCLGroupName", [](const WildcardRoute& r) -> Value { return r.QCLGroupName; }},
    {"DomainID", [](const WildcardRoute& r) -> Value { return r.DomainID; }},
};

const FieldDef<RootData> kRootDataFields[] = {
    {"AcmeDir", [](const RootData& d) -> Value { return d.AcmeDir; }},
    {"BaseHost", [](const RootData& d) -> Value { return d.BaseHost; }},
    {"BaseHostNoPort", [](const RootData& d) -> Value { return d.BaseHostNoPort; }},
    {"AgentName", [](const RootData& d) -> Value { return d.AgentName; }},
    {"DomainStats", [](const RootData& d) -> Value { return d.DomainStats; }},
    {"Routes",
     [](const RootData& d) -> Value {
       return tmpl::ListOf(d.Routes, [](const Route& r) { return tmpl::BindRef(r, "Route", kRouteFields); });
     }},
    {"WildcardRoutes",
     [](const RootData& d) -> Value {
       return tmpl::ListOf(d.WildcardRoutes, [](const WildcardRoute& r) {
         return tmpl::BindRef(r, "WildcardRoute", kWildcardRouteFields);
       });
     }},
    {"Namespaces",
     [](const RootData& d) -> Value {
       tmpl::List ids(d.Namespaces.begin(), d.Namespaces.end());
       return Value(std::move(ids));
     }},
};

}  // namespace

std::string_view RootQCLTemplate() { return kRootQCLTemplate; }

tmpl::Value RootDataValue(const RootData& data) { return tmpl::BindRef(data, "RootData", kRootDataFields); }

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string HostNoPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::string(s);
  if (s.front() == '[') {
    const size_t end = s.find(']');
    // "[v6]:port" only: no text between the bracket and the colon, and no
    // further brackets.
    if (end == std::string_view::npos || end + 1 != colon) return std::string(s);
    if (s.find_first_of("[]", end + 1) != std::string_view::npos || s.find('[', 1) < end) return std::string(s);
    return std::string(s.substr(1, end - 1));
  }
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string(s);  // a bare IPv6 address
  if (s.find_first_of("[]") != std::string_view::npos) return std::string(s);
  return std::string(host);
}

}  // namespace quorel::agent::root

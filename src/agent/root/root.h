// The root routing program: the first program every request runs. It answers
// ACME HTTP-01 challenges from files, takes requests addressed to the
// agent's own base URL apart (the first path segment names the real host),
// picks the QCL group that serves the request's host, sets the group's
// accounting namespace and switches to the group's program through its
// label; hosts no group serves get a 404.
//
// Agent::GenerateRootQCL (root/generate.cc) builds it from the deployments
// with the template below (or the operator's own, option root-qcl), writes
// root.qcl in the base directory, loads it under "root_<sha>_<version>",
// makes it active and discards the previous version:
//
//   WriteLock l(agent.deps.depMutex);
//   bool reloaded = agent.GenerateRootQCL(nullptr);  // reads the loaded list itself
//
// With no group deployed the default program is active instead; while a
// root group is deployed its own main program is active and nothing is
// generated. The record of the current program is Agent::rootQCL, under
// rootQCLMutex (taken for writing for the whole generation, inside depMutex).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/value.h"

namespace quorel::agent::root {

// The file in the base directory that holds the last generated program.
inline constexpr std::string_view kRootQCLFile = "root.qcl";
// The name the template is parsed under.
inline constexpr std::string_view kTemplateName = "rootqcl";

// An exact host route.
struct Route {
  std::string Label;  // the group's label name
  std::string Host;   // lower case
  int64_t QCLGroupID = 0;
  std::string QCLGroupName;
  int64_t DomainID = 0;
};

// A wildcard route: a host of exactly one more label before Suffix.
struct WildcardRoute {
  std::string Label;
  std::string Suffix;       // the domain without "*.", lower case
  std::string SuffixRegex;  // "^[^.]+\." + Suffix escaped + "$"
  int64_t QCLGroupID = 0;
  std::string QCLGroupName;
  int64_t DomainID = 0;
};

// What the template is executed with; the field names are its placeholders.
struct RootData {
  std::string AcmeDir;
  std::string BaseHost;
  std::string BaseHostNoPort;
  std::string AgentName;
  bool DomainStats = false;
  std::vector<Route> Routes;
  std::vector<WildcardRoute> WildcardRoutes;
  std::vector<int64_t> Namespaces;
};

// The built-in template, unrendered (what -root-qcl-show prints, followed by
// a line end).
std::string_view RootQCLTemplate();

// The template value of the data; data must outlive it.
tmpl::Value RootDataValue(const RootData& data);

// s with every regular-expression metacharacter escaped by a backslash.
std::string QuoteMeta(std::string_view s);

// The host of host:port ("[v6]:port" without the brackets); s itself when it
// does not split into host and port.
std::string HostNoPort(std::string_view s);

}  // namespace quorel::agent::root

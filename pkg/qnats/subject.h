// Subjects of the bus. Every subject is built here from a generator made
// once per identity with New(service, name); builders fix scope and task.
//
//   auto gen = qnats::New("agent", "12-edge1");
//   gen->AgentDeploy();   // "v1.agent.12-edge1.agent.deploy"
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "qnats/builders.inc"

namespace quorel::qnats {

// The prefix of every reply inbox, also given to the connection as its own
// inbox prefix.
inline constexpr std::string_view InboxPrefix = "_INBOX.controller";

// The interface through which subjects are built.
class SubjectGenerator {
 public:
  virtual ~SubjectGenerator() = default;
#define QNATS_DECLARE_BUILDER(name, scope, task) virtual std::string name() const = 0;
  QNATS_SUBJECT_BUILDERS(QNATS_DECLARE_BUILDER)
#undef QNATS_DECLARE_BUILDER
  // Debug subjects of the API gateway and the controller: the scope is given.
  virtual std::string APIGWDebug(std::string_view scope) const = 0;
  virtual std::string CorehubDebug(std::string_view scope) const = 0;
};

// One component's subject: version, service, instance name; scope and task
// are set only on the copy one builder renders.
struct Subject final : SubjectGenerator {
  std::string Version;
  std::string Service;
  std::string Name;
  std::string Scope;
  std::string Task;

  Subject() = default;
  Subject(std::string version, std::string service, std::string name)
      : Version(std::move(version)), Service(std::move(service)), Name(std::move(name)) {}

  // Renders the subject with the given scope and task.
  std::string getSubjectLine(std::string_view scope, std::string_view task) const;

#define QNATS_DEFINE_BUILDER(name, scope, task) \
  std::string name() const override { return getSubjectLine(scope, task); }
  QNATS_SUBJECT_BUILDERS(QNATS_DEFINE_BUILDER)
#undef QNATS_DEFINE_BUILDER
  std::string APIGWDebug(std::string_view scope) const override { return getSubjectLine(scope, "debug"); }
  std::string CorehubDebug(std::string_view scope) const override { return getSubjectLine(scope, "debug"); }
};

// A generator for the given service and instance name. Fails with
// "Service name cannot be empty, ..." for an empty service, and with the
// "Agent"/"Router" form for an empty name of those services.
Result<Subject> New(std::string_view service, std::string_view name);

// The kind word of a reply inbox ("agent", "router", or any other word).
struct ReplyAddress {
  std::string kind;
  // A fresh inbox: prefix.kind.id.unique for kinds agent and router with a
  // non-empty id, otherwise prefix.unique.
  std::string Generate(std::string_view id) const;
};

// A fresh 22-character identifier of digits and letters, unique within the
// process; safe from any thread.
std::string NextUniqueID();

}  // namespace quorel::qnats

// wwe-adapt combine: one model spotting the phrases of several (task, user) pairs, through the
// library's public model combination; summarised as `wwe-adapt model` does ("combined: name
// "A+B:U", ..., count 2, ...") and written with -o.
//
//   combine --task NAME DATA [--task NAME DATA ...] [--users NAME USERS ...] PAIR ... [-o MODEL]
//
// A pair is "TASK" (the task's own model when it has no users, else the models of all its
// users) or "TASK:USER" (that user's adapted model). --users loads a users file into task NAME.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskSet.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"

int runCombine(int argc, char** argv);

namespace wwe_adapt_combine {
namespace {

struct Options {
  std::vector<std::pair<std::string, std::string>> tasks, users;
  std::vector<std::string> pairs;
  std::string out;
};

int run(const Options& o) {
  tools::adapt::TaskSet set;
  for (const auto& [name, data] : o.tasks) set.addTask(name, data);
  for (const auto& [name, file] : o.users) tools::adapt::loadUsers(set.adapt(), name.c_str(), file);
  std::vector<std::string> taskNames, userNames;
  for (const std::string& pair : o.pairs) {
    const size_t colon = pair.find(':');
    taskNames.push_back(pair.substr(0, colon));
    userNames.push_back(colon == std::string::npos ? std::string() : pair.substr(colon + 1));
  }
  std::vector<const char*> tasks, users;
  for (size_t k = 0; k < o.pairs.size(); ++k) {
    tasks.push_back(taskNames[k].c_str());
    users.push_back(userNames[k].c_str());
  }
  AdaptModel* got = nullptr;
  const int code = Adapt_modelCombine(set.adapt(), tasks.data(), users.data(), static_cast<uint32_t>(tasks.size()), &got);
  tools::adapt::ModelHolder model(got);
  set.check(code, "combining");
  if (model == nullptr || model->model == nullptr) throw std::runtime_error("combining gave no model");
  std::printf("combined: %s\n", tools::adapt::describeModel(*model->model).c_str());
  if (!o.out.empty()) tools::adapt::writeModel(o.out, *model->model);
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_combine

int runCombine(int argc, char** argv) {
  CLI::App app{"Combine the models of (task, user) pairs into one that spots all their phrases",
               "wwe-adapt combine"};
  wwe_adapt_combine::Options o;
  app.add_option("--task", o.tasks, "Task NAME from TRIG task data DATA")->type_size(2)->allow_extra_args(false)->required();
  app.add_option("--users", o.users, "Load users file USERS into task NAME")->type_size(2)->allow_extra_args(false);
  app.add_option("pairs", o.pairs, "TASK or TASK:USER, in the order of the combination")->required();
  app.add_option("-o,--output", o.out, "Model file to write (adapt/adaptModelTrig1)");
  return tools::adapt::runSubcommand(app, argc, argv, "combine", [&] { return wwe_adapt_combine::run(o); });
}

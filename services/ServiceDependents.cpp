#include "services/ServiceDependents.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace kvscm {

std::vector<ServiceManager::Entry> DependentsOf(ServiceManager& manager,
                                                const std::shared_ptr<Service>& service) {
    struct Node {
        ServiceManager::Entry entry;
        ServiceConfig config;
    };
    // A snapshot of every registration, by folded name.
    std::map<std::string, Node> nodes;
    for (auto& entry : manager.Enumerate(SERVICE_TYPE_ALL, SERVICE_STATE_ALL)) {
        if (const auto found = manager.Find(entry.name)) {
            const std::string key = kvwin32::FoldName(entry.name);
            nodes.emplace(key, Node{std::move(entry), manager.Config(found)});
        }
    }
    // Who depends directly on a service: those that name it or its group.
    const auto direct = [&](const ServiceConfig& config) {
        const std::string name = kvwin32::FoldName(config.name);
        const std::string group =
            std::string(1, SC_GROUP_IDENTIFIERA) + kvwin32::FoldName(config.group);
        std::vector<const Node*> out;
        for (const auto& [key, node] : nodes) {
            for (const std::string& dependency : node.config.dependencies) {
                const std::string folded = kvwin32::FoldName(dependency);
                if (folded == name || (!config.group.empty() && folded == group)) {
                    out.push_back(&node);
                    break;
                }
            }
        }
        return out;
    };
    std::vector<ServiceManager::Entry> out;
    std::set<std::string> seen{kvwin32::FoldName(manager.Config(service).name)};
    // Depth first; a service is listed after everything that depends on it, so the list
    // reads in stopping order. `seen` also ends dependency cycles.
    std::function<void(const ServiceConfig&)> visit = [&](const ServiceConfig& config) {
        for (const Node* node : direct(config)) {
            if (seen.insert(kvwin32::FoldName(node->config.name)).second) {
                visit(node->config);
                out.push_back(node->entry);
            }
        }
    };
    visit(manager.Config(service));
    return out;
}

}  // namespace kvscm

// The services that depend on a service, as EnumDependentServicesA lists them.
#pragma once

#include <memory>
#include <vector>

#include "services/ServiceManager.h"

namespace kvscm {

// Every service that depends on `service`, directly (by its name, or by its load-order group)
// or through other dependents, each once, in the order in which they must be stopped: a
// service comes before the services it depends on.
std::vector<ServiceManager::Entry> DependentsOf(ServiceManager& manager,
                                                const std::shared_ptr<Service>& service);

}  // namespace kvscm

/*
 * Gives the keyword a file uses for a path-choice setting, and a `[varimesh]` record holding the
 * declared defaults.
 */
#include "quonet_std/config/config.h"

namespace quonet_std::config {

std::string_view keyword(PathChoiceSetting setting) {
  switch (setting) {
    case PathChoiceSetting::hops:
      return "hops";
    case PathChoiceSetting::hops_and_loss:
      return "hops_and_loss";
  }
  return "hops";
}

VarimeshConfig default_varimesh_config() { return VarimeshConfig{}; }

}  // namespace quonet_std::config

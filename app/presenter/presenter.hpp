#pragma once

#include "app/presenter/view_snapshot.hpp"
#include "app/presenter/view_state.hpp"

#include <string>
#include <vector>

namespace corvanta::presenter {

// The window's content as pure functions of a snapshot of the model. The first matching row of
// each table wins; the order of the rows is the rule.

bool certificateExists(const ViewSnapshot& snapshot);
// A certificate exists and is not usable at the snapshot's time.
bool hasIssues(const ViewSnapshot& snapshot);

std::string statusTitle(const ViewSnapshot& snapshot);
std::string statusSubtitle(const ViewSnapshot& snapshot);
Symbol statusSymbol(const ViewSnapshot& snapshot);
PrimaryActions primaryActionsKind(const ViewSnapshot& snapshot);
ActionsState primaryActions(const ViewSnapshot& snapshot);

bool statusBlockShown(const ViewSnapshot& snapshot);
bool attentionShown(const ViewSnapshot& snapshot);
bool lastRequestShown(const ViewSnapshot& snapshot);

std::vector<MenuEntry> menuEntries(const ViewSnapshot& snapshot);

ViewState viewState(const ViewSnapshot& snapshot);

}  // namespace corvanta::presenter

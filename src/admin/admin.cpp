#include "admin/admin.h"

#include "client/effects.h"

namespace qdb::app {

void admin_apply(DashboardState& st, AdminMessage message, std::vector<Effect>& effects) {
  auto refresh = [&] {
    if (st.refreshing) return;
    st.refreshing = true;
    ++st.generation;
    effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::RefreshDashboard{st.generation})}});
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, admin_msg::Refresh>) {
          refresh();
        } else if constexpr (std::is_same_v<M, admin_msg::Reset>) {
          ++st.generation;
          st.data.reset();
          st.refreshing = false;
          st.status = AdminStatus{};
        } else if constexpr (std::is_same_v<M, admin_msg::Loaded>) {
          if (m.generation != st.generation) return;
          st.refreshing = false;
          st.data = std::move(m.result);
        } else if constexpr (std::is_same_v<M, admin_msg::Finished>) {
          st.busy = false;
          st.status.state = m.result ? AdminStatus::State(AdminStatus::Done{std::move(*m.result)})
                                     : AdminStatus::State(AdminStatus::Failed{std::move(m.result.error())});
          st.refreshing = false;
          refresh();
        } else if constexpr (std::is_same_v<M, admin_msg::DismissStatus>) {
          st.status = AdminStatus{};
        }
      },
      message);
}

}  // namespace qdb::app

# Short runs of every sampler with a multiple-membership term on small fixed
# data (unit count chosen so that the joint draws take the general path, not
# the one- and two-row draws), and the chains compared between builds.
mmref_data <- function() {
  list(car = sim_mm(nunits = 12L, adjacency = "grid", nsubj = 15L, nper = 4L, seed = 11),
       ind = sim_mmi(nsubj = 15, nper = 4, nunits = 9, ngroups = 3, seed = 12),
       dp = sim_mmdp(nsubj = 12, nper = 5, nunits = 8, prior = "group", ngroups = 2, seed = 13))
}

mmref_chains <- c("Deviance", "Beta", "Alpha", "B", "U", "Eta", "MM", "Tauu", "Taue", "Taub", "Taueta",
                  "Taubeta", "Taualph", "C", "M", "devres", "devres3", "logcpo", "lpml")

mmref_run <- function() {
  d <- mmref_data()
  keep <- function(r) r[intersect(mmref_chains, names(r))]
  dpd <- d$dp
  out <- list()
  set.seed(21); out$mmC <- keep(run_mmc("mmC", d$car, niter = 60L, nburn = 10L))
  set.seed(22); out$mmCchol <- keep(run_mmc("mmCchol", d$car, niter = 60L, nburn = 10L))
  set.seed(23); out$mmI <- keep(run_mmI(d$ind, niter = 60L, nburn = 10L))
  set.seed(24); out$mmIgroup <- keep(run_mmIgroup(d$ind, niter = 60L, nburn = 10L))
  for (e in names(mmdp_entries)) {
    set.seed(25); out[[e]] <- keep(mmdp_call(e, mmdp_args(dpd, e, niter = 40L, nburn = 5L, nthin = 1L)))
  }
  out
}

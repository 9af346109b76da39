\name{parvolinth-package}
\alias{parvolinth-package}
\alias{parvolinth}
\docType{package}
\title{Gibbs samplers for repeated measurements}
\description{
  Native Gibbs samplers called through \code{.Call}, for example
  \code{.Call("lgm", y, X, Z, subject, niter, nburn, nthin, PACKAGE = "parvolinth")}.
  Each returns a named list of posterior chains (one row per kept draw) and fit
  summaries (deviance, DIC, CPO, LPML). See the package README for every entry
  point, its arguments and its result list.
}
\keyword{package}

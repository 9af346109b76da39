\name{parvolinth-package}
\alias{parvolinth-package}
\alias{parvolinth}
\docType{package}
\title{Gibbs samplers for repeated measurements}
\description{
  Native Gibbs samplers for a normal response measured repeatedly on
  subjects, \eqn{y = \alpha + X\beta + Z b_{subject} + e}, called through
  \code{.Call} with their arguments by position. \code{X} holds no intercept
  column (\eqn{\alpha} is the intercept), observations are sorted by
  \code{subject} (1-based, consecutive ids), and R's random seed
  (\code{set.seed}) fixes every run. Each entry point returns a named list of
  posterior chains (one row per kept draw) and fit summaries (deviance, DIC,
  CPO, LPML); the Dirichlet-process samplers add the cluster counts and a
  least-squares clustering summary.
}
\section{Entry points}{
  Every call ends with \code{PACKAGE = "parvolinth"}.
  \describe{
    \item{\code{lgm}}{normal subject effects:
      \code{.Call("lgm", y, X, Z, subject, niter, nburn, nthin)}}
    \item{\code{mmC}}{normal subject effects and a multiple-membership term
      under an intrinsic CAR prior, drawn through QR factors:
      \code{.Call("mmC", y, X, Z, W, Wsubj, Omega, omegaplus, islands, subject,
      niter, nburn, ustrength)}}
    \item{\code{mmCchol}}{the model of \code{mmC}, drawn through Cholesky
      factors: \code{.Call("mmCchol", y, X, Z, W, Wsubj, Omega, omegaplus,
      islands, subject, niter, nburn, ustrength)}}
    \item{\code{mmI}}{a multiple-membership term with independent unit effects:
      \code{.Call("mmI", y, X, Z, W, Wsubj, subject, niter, nburn, ustrength)}}
    \item{\code{mmIgroup}}{unit effects centred on group effects:
      \code{.Call("mmIgroup", y, X, Z, W, Wsubj, H, subject, niter, nburn,
      ustrength)}}
    \item{\code{DPre}}{Dirichlet-process subject effects:
      \code{.Call("DPre", y, X, Z, subject, niter, nburn, nthin, concshape,
      concrate)}}
    \item{\code{mmCplusDP}}{Dirichlet-process subject effects and a CAR term:
      \code{.Call("mmCplusDP", y, X, Z, W, Wsubj, Omega, omegaplus, islands,
      subject, niter, nburn, nthin, ustrength, concshape, concrate)}}
    \item{\code{mmIplusDP}}{Dirichlet-process subject effects and an independent
      term: \code{.Call("mmIplusDP", y, X, Z, W, Wsubj, subject, niter, nburn,
      nthin, ustrength, concshape, concrate)}}
    \item{\code{mmIgroupDP}}{Dirichlet-process subject effects and a grouped
      term: \code{.Call("mmIgroupDP", y, X, Z, W, Wsubj, H, subject, niter,
      nburn, nthin, ustrength, concshape, concrate)}}
    \item{\code{mmCmiar}}{normal subject effects and vector-valued unit effects
      under a multivariate CAR or independent prior:
      \code{.Call("mmCmiar", y, X, Z, Zmm, W, Wsubj, Omega, omegaplus, islands,
      subject, niter, nburn, nthin, uscale, ucorr, carflag)}}
    \item{\code{mmCmvplusDP}}{Dirichlet-process subject effects and
      vector-valued unit effects: \code{.Call("mmCmvplusDP", y, X, Z, Zmm, W,
      Wsubj, Omega, omegaplus, islands, subject, niter, nburn, nthin, uscale,
      ucorr, concshape, concrate, carflag)}}
    \item{\code{DDP}}{dependent Dirichlet process over dose-response
      coefficients: \code{.Call("DDP", y, X, Z, subject, Dose, trtsize,
      trttype, Omega, omegaplus, niter, nburn, nthin, concshape, concrate,
      nclustinit)}, \code{Omega} and \code{omegaplus} lists}
    \item{\code{mmmult}}{Dirichlet-process subject effects and any number of
      multiple-membership terms, each CAR, independent, grouped or Dirichlet
      process: \code{.Call("mmmult", y, X, Z, wmats, Mmats, Omega, omegaplus,
      islandcounts, subject, typet, niter, nburn, nthin, concshape, concrate,
      ustrength)}, \code{wmats}, \code{Mmats}, \code{Omega} and
      \code{omegaplus} lists}
  }
}
\section{Reference}{
  The full reference, with every argument, check, result element, model and
  example, is installed with the package as a Markdown file:
  \code{system.file("README.md", package = "parvolinth")}; read it with
  \code{file.show(system.file("README.md", package = "parvolinth"))}. Its
  examples use the simulated data sets \code{\link{lgmdemo}},
  \code{\link{mmdemo}} and \code{\link{mmmultdemo}}.
}
\examples{
data(lgmdemo)
set.seed(1)
fit <- .Call("lgm", lgmdemo$y, lgmdemo$X, lgmdemo$Z, lgmdemo$subject,
             2000L, 500L, 2L, PACKAGE = "parvolinth")
colMeans(fit$Beta)
system.file("README.md", package = "parvolinth")
}
\keyword{package}

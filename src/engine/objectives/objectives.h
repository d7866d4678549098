// Every built-in objective: include this to dispatch on a configuration name.
//
//   "squared_error"        SquaredErrorObjective
//   "binary_crossentropy"  BinaryCrossEntropyObjective
//   "quantile"             QuantileObjective(alpha)
//   "poisson" / "gamma"    PoissonObjective / GammaObjective
//   "tweedie"              TweedieObjective::create(variance_power)
//   "queryrmse"            QueryRMSEObjective(group_ids)
//   "rank_ndcg"            LambdaMARTObjective(group_ids)
//   "rank_pairwise"        PairwiseRankingObjective(group_ids)
//   "rank_xendcg"          XeNDCGObjective(group_ids)
//   "yetirank"             YetiRankObjective(group_ids, num_samples, seed)
//   "multiclass_softmax"   MultiClassSoftmaxObjective::create(num_classes)
#pragma once

#include "engine/objectives/glm.h"
#include "engine/objectives/listwise_ranking.h"
#include "engine/objectives/multiclass.h"
#include "engine/objectives/objective.h"
#include "engine/objectives/pair_ranking.h"
#include "engine/objectives/pointwise.h"
#include "engine/objectives/quantile.h"
#include "engine/objectives/ranking_groups.h"
